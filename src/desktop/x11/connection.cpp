#include "desktop/x11/connection.h"

#include <X11/Xatom.h>

#include <cstring>
#include <mutex>

#include "desktop/display_lost.h"
#include "desktop/x11/window_tree.h"

namespace desktop::x11 {
namespace {

thread_local int last_error = 0;

// The most of a property read, in 32-bit units: any client may write any window's
// properties, as long as it likes.
constexpr long kMaxPropertyLongs = 1 << 16;

int KeepError(::Display*, XErrorEvent* e) {
  last_error = e->error_code;
  return 0;
}

// The server went away or broke the connection. Xlib's own handler prints several lines
// and ends the process at once; this one reports the loss, so that the process ends in
// order, and returns: Xlib then calls the exit handler below.
int LoseDisplay(::Display* dpy) {
  ReportDisplayLost(DisplayString(dpy));
  return 0;
}

// Returning leaves the connection marked broken: every later call on it fails at once
// instead of ending the process. Xlib took the display's user lock for the exit it
// expected; it is given back, or the next call on the connection (the stream's own
// clean-up, say) would wait for it forever.
void KeepRunning(::Display* dpy, void*) { XUnlockDisplay(dpy); }

// A 32-bit property's items, which Xlib hands as longs. An empty property has no
// bytes at all, and memcpy from a null pointer is undefined even for zero bytes.
template <typename T>
std::vector<T> LongItems(const std::vector<unsigned char>& bytes, unsigned long count) {
  static_assert(sizeof(T) == sizeof(long));
  std::vector<T> v(count);
  if (count != 0) std::memcpy(v.data(), bytes.data(), count * sizeof(long));
  return v;
}

}  // namespace

int TakeLastError() { return std::exchange(last_error, 0); }

base::Result<std::unique_ptr<Connection>> Connection::Open(std::string_view display_name) {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    // Windows vanish between requests all the time; the default handler would end the process.
    XSetErrorHandler(KeepError);
    XSetIOErrorHandler(LoseDisplay);
  });
  std::string name(display_name);
  ::Display* dpy = XOpenDisplay(name.c_str());
  if (!dpy) return base::Fail(base::Errorf("X display {} does not answer", name));
  XSetIOErrorExitHandler(dpy, KeepRunning, nullptr);
  return std::unique_ptr<Connection>(new Connection(dpy, name));
}

Connection::~Connection() {
  tree_.reset();
  XCloseDisplay(dpy_);
}

WindowTree* Connection::Tree() {
  if (!tree_ && !tree_failed_) {
    tree_ = WindowTree::Open(DisplayString(dpy_));  // the name Xlib resolved
    tree_failed_ = !tree_;
  }
  return tree_.get();
}

Atom Connection::Intern(const char* name) {
  auto it = atoms_.find(name);
  if (it != atoms_.end()) return it->second;
  Atom a = XInternAtom(dpy_, name, False);
  atoms_.emplace(name, a);
  return a;
}

std::optional<std::vector<unsigned char>> Connection::Property(::Window w, const char* name,
                                                               Atom type, int& format,
                                                               unsigned long& count) {
  Atom actual_type = None;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  int status = XGetWindowProperty(dpy_, w, Intern(name), 0, kMaxPropertyLongs, False, type,
                                  &actual_type, &format, &count, &after, &data);
  if (status != Success || actual_type == None || !data) {
    if (data) XFree(data);
    return std::nullopt;
  }
  // Xlib hands 32-bit items as longs.
  size_t item = format == 32 ? sizeof(long) : format / 8;
  std::vector<unsigned char> bytes(data, data + count * item);
  XFree(data);
  return bytes;
}

std::optional<std::vector<unsigned long>> Connection::Cardinals(::Window w, const char* name) {
  int format = 0;
  unsigned long count = 0;
  auto bytes = Property(w, name, XA_CARDINAL, format, count);
  if (!bytes || format != 32) return std::nullopt;
  return LongItems<unsigned long>(*bytes, count);
}

std::optional<std::vector<::Window>> Connection::Windows(::Window w, const char* name) {
  int format = 0;
  unsigned long count = 0;
  auto bytes = Property(w, name, XA_WINDOW, format, count);
  if (!bytes || format != 32) return std::nullopt;
  return LongItems<::Window>(*bytes, count);
}

std::vector<Atom> Connection::Atoms(::Window w, const char* name) {
  int format = 0;
  unsigned long count = 0;
  auto bytes = Property(w, name, XA_ATOM, format, count);
  if (!bytes || format != 32) return {};
  return LongItems<Atom>(*bytes, count);
}

std::optional<std::string> Connection::Utf8(::Window w, const char* name) {
  int format = 0;
  unsigned long count = 0;
  auto bytes = Property(w, name, Intern("UTF8_STRING"), format, count);
  if (!bytes || format != 8) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

bool Connection::SyncFailed() {
  XSync(dpy_, False);
  return TakeLastError() != 0;
}

}  // namespace desktop::x11
