#pragma once
// desktop::x11::Connection: one Xlib display connection with its atoms and the property
// reads the desktop needs. X errors (a window that vanished between two requests) are
// kept per thread instead of ending the process; a lost connection is reported
// (desktop::ReportDisplayLost) and leaves every later call on it failing at once.
// Owned by one user at a time: not thread-safe.

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "desktop/x11/window_tree.h"

namespace desktop::x11 {

class Connection {
 public:
  // Opens `display_name`; fails when the display does not answer.
  [[nodiscard]] static base::Result<std::unique_ptr<Connection>> Open(
      std::string_view display_name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ::Display* Get() const { return dpy_; }
  ::Window Root() const { return DefaultRootWindow(dpy_); }
  const std::string& Name() const { return name_; }

  Atom Intern(const char* name);

  // Property values; nothing when the window lacks the property (or is gone).
  [[nodiscard]] std::optional<std::vector<unsigned long>> Cardinals(::Window w, const char* name);
  [[nodiscard]] std::optional<std::vector<::Window>> Windows(::Window w, const char* name);
  [[nodiscard]] std::optional<std::string> Utf8(::Window w, const char* name);
  [[nodiscard]] std::vector<Atom> Atoms(::Window w, const char* name);

  // Syncs and reports whether an X error arrived on this thread since the last call.
  [[nodiscard]] bool SyncFailed();

  // The window tree of this display, read over a connection of its own that is opened on
  // first use; nothing when it cannot be opened.
  WindowTree* Tree();

 private:
  Connection(::Display* dpy, std::string name) : dpy_(dpy), name_(std::move(name)) {}
  std::optional<std::vector<unsigned char>> Property(::Window w, const char* name, Atom type,
                                                     int& format, unsigned long& count);

  ::Display* dpy_;
  std::string name_;
  std::unordered_map<std::string, Atom> atoms_;
  std::unique_ptr<WindowTree> tree_;
  bool tree_failed_ = false;
};

// Clears and returns this thread's last X error code (0: none).
int TakeLastError();

}  // namespace desktop::x11
