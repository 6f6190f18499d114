// pelko-x-painter: a small X client for tests and benchmarks that keeps the screen changing.
// It shows one window and fills it with the next colour of its palette every period, so
// that each sample of a stream differs from the one before. It prints "ready 0x<window
// id>" once the window is shown.
// Usage: pelko-x-painter [--title T] [--geometry WxH+X+Y] [--period-ms N] [--override]
//   --override: no window manager decorations or placement (for a screen-filling window)
// The palette, as 0xRRGGBB: D03030 30D030 3030D0 D0D030.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "x_window_properties.h"

int main(int argc, char** argv) {
  std::string title = "pelko painter";
  int w = 300, h = 200, x = 50, y = 50, period_ms = 10;
  bool override_redirect = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--title")
      title = next();
    else if (a == "--geometry")
      std::sscanf(next().c_str(), "%dx%d+%d+%d", &w, &h, &x, &y);
    else if (a == "--period-ms")
      period_ms = std::atoi(next().c_str());
    else if (a == "--override")
      override_redirect = true;
  }
  const unsigned long palette[] = {0xD03030, 0x30D030, 0x3030D0, 0xD0D030};

  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 2;
  XSetWindowAttributes attrs{};
  attrs.background_pixel = palette[0];
  attrs.override_redirect = override_redirect;
  attrs.event_mask = ExposureMask;
  Window win =
      XCreateWindow(dpy, DefaultRootWindow(dpy), x, y, w, h, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWBackPixel | CWEventMask | CWOverrideRedirect, &attrs);
  testsupport::SetWindowProperties(dpy, win, x, y, w, h, "pelko-x-painter", "PelkoPainter", title);
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  XMapWindow(dpy, win);

  bool ready = false;
  auto next = std::chrono::steady_clock::now();
  for (unsigned long frame = 0;; ++frame) {
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == Expose && !ready) {
        ready = true;
        std::printf("ready 0x%lx\n", win);
        std::fflush(stdout);
      }
    }
    XSetForeground(dpy, gc, palette[frame % 4]);
    XFillRectangle(dpy, win, gc, 0, 0, w, h);
    XSync(dpy, False);
    next += std::chrono::milliseconds(period_ms);
    std::this_thread::sleep_until(next);
  }
}
