/*
 * Starts a private Xvfb server, optionally with openbox, and stops both when the session is
 * destroyed. Start hands Xvfb a pipe's write end through -displayfd, reads the display number back
 * within 10 s and opens the display once to confirm it answers. With a window manager it then
 * waits for openbox's _NET_SUPPORTING_WM_CHECK and then for a test window to appear in
 * _NET_CLIENT_LIST. Run gives each client the session's DISPLAY.
 */
#include "xvfb_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Tries each PATH directory (or /usr/bin:/bin when PATH is unset) for an executable `program`; the
// <= bound also visits the empty segment after a trailing colon.
bool OnPath(const char* program) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    if (access((path.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Whether a window manager has announced itself on the root window.
bool WindowManagerReady(const std::string& display) {
  ::Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // Ready only when the root window carries exactly one window id under that property.
  bool ready = XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, XA_WINDOW, &type,
                                  &format, &n, &after, &data) == Success &&
               n == 1;
  if (data) XFree(data);
  XCloseDisplay(dpy);
  return ready;
}

// Whether `w` is among the window manager's clients.
bool Listed(::Display* dpy, ::Window w) {
  Atom list = XInternAtom(dpy, "_NET_CLIENT_LIST", False);
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), list, 0, 1024, False, XA_WINDOW, &type,
                         &format, &n, &after, &data) == Success &&
      data) {
    // Format-32 property data arrives as an array of C longs, hence the unsigned long view; at
    // most 1024 ids are read.
    auto* ids = reinterpret_cast<unsigned long*>(data);
    for (unsigned long i = 0; i < n; ++i) found = found || ids[i] == w;
  }
  if (data) XFree(data);
  return found;
}

// Maps small windows until the window manager lists one as a client: a window mapped
// while openbox is still starting is never managed, so each try uses a fresh one.
bool WindowManaged(const std::string& display) {
  ::Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  bool managed = false;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!managed && std::chrono::steady_clock::now() < deadline) {
    ::Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, 0, 0);
    XMapWindow(dpy, w);
    XSync(dpy, False);
    // Each window gets 300 ms to show up in the client list before a fresh one is tried, within 10
    // s overall.
    auto give_up = std::chrono::steady_clock::now() + 300ms;
    while (!(managed = Listed(dpy, w)) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(10ms);
    XDestroyWindow(dpy, w);
    XSync(dpy, False);
  }
  XCloseDisplay(dpy);
  return managed;
}

}  // namespace

bool XvfbAvailable() { return OnPath("Xvfb") && OnPath("openbox"); }

std::unique_ptr<XvfbSession> XvfbSession::Start(Options options) {
  std::unique_ptr<XvfbSession> s(new XvfbSession());
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  // Close-on-exec keeps the read end out of the server; the write end must survive exec because
  // its number is Xvfb's -displayfd argument.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  std::vector<std::string> argv = {
      "Xvfb",
      "-displayfd",
      std::to_string(fds[1]),
      "-screen",
      "0",
      std::to_string(options.width) + "x" + std::to_string(options.height) + "x24",
      "-nolisten",
      "tcp",
      "-noreset"};
  // Each disabled option becomes an "-extension NAME" pair, which turns that extension off in the
  // server.
  if (!options.xtest) argv.insert(argv.end(), {"-extension", "XTEST"});
  if (!options.shm) argv.insert(argv.end(), {"-extension", "MIT-SHM"});
  if (!options.render) argv.insert(argv.end(), {"-extension", "RENDER"});
  s->server_ = Subprocess::Start({.argv = argv, .quietStderr = true});
  // Closing the parent's copy lets read return end of file once Xvfb exits or closes its end.
  close(fds[1]);
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Collects bytes in 100 ms polls until a newline ends the number; "17" followed by a newline
  // gives display ":17".
  while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[32];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, n);
  }
  close(fds[0]);
  if (number.find('\n') == std::string::npos) throw std::runtime_error("Xvfb did not start");
  s->display_ = ":" + number.substr(0, number.find('\n'));
  // The display number is written once the server accepts connections.
  ::Display* probe = XOpenDisplay(s->display_.c_str());
  if (!probe) throw std::runtime_error("Xvfb does not answer on " + s->display_);
  XCloseDisplay(probe);
  if (options.window_manager) {
    s->wm_ = s->Run({"openbox", "--sm-disable"}, {.quietStderr = true});
    deadline = std::chrono::steady_clock::now() + 10s;
    while (!WindowManagerReady(s->display_)) {
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("openbox did not start on " + s->display_);
      std::this_thread::sleep_for(20ms);
    }
    // openbox announces itself before it manages windows: wait until it manages one.
    if (!WindowManaged(s->display_)) throw std::runtime_error("openbox manages no window");
  }
  return s;
}

// Stops the window manager before the server; both are checked because a throw in Start destroys a
// half-built session.
XvfbSession::~XvfbSession() {
  if (wm_) wm_->Stop();
  if (server_) server_->Stop();
}

std::unique_ptr<Subprocess> XvfbSession::Run(const std::vector<std::string>& argv,
                                             Subprocess::Options options) const {
  options.argv = argv;
  // emplace leaves keys already present alone, so a DISPLAY the caller put in options.env wins.
  for (const auto& [k, v] : Env()) options.env.emplace(k, v);
  return Subprocess::Start(std::move(options));
}

}  // namespace testsupport
