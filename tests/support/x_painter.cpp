// pelko-x-painter: a small X client for tests and benchmarks that keeps the screen changing.
// It shows one window and fills it with the next colour of its palette every period, so
// that each sample of a stream differs from the one before. It prints "ready 0x<window
// id>" once the window is shown.
// Usage: pelko-x-painter [--title T] [--geometry WxH+X+Y] [--period-ms N] [--override]
//                        [--texture]
//   --override: no window manager decorations or placement (for a screen-filling window)
//   --texture: instead of flat colours, a picture with text-like and photo-like areas (a
//              page, an editor, a photo) that scrolls a few pixels every period
// The palette, as 0xRRGGBB: D03030 30D030 3030D0 D0D030.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "x_window_properties.h"

int main(int argc, char** argv) {
  std::string title = "pelko painter";
  int w = 300, h = 200, x = 50, y = 50, period_ms = 10;
  bool override_redirect = false;
  bool texture = false;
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
    else if (a == "--texture")
      texture = true;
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

  // The texture is kScroll columns wider than the window, so scrolling is a moving offset.
  constexpr int kScroll = 64;
  std::vector<uint32_t> picture;
  XImage* image = nullptr;
  if (texture) {
    const int pw = w + kScroll;
    picture.resize(static_cast<size_t>(pw) * h);
    uint32_t seed = 12345;
    for (int py = 0; py < h; ++py)
      for (int px = 0; px < pw; ++px) {
        seed = seed * 1664525u + 1013904223u;
        uint32_t v;
        // A glyph a cell: strokes picked by the cell's own number, so text has edges, not noise.
        const uint32_t glyph = (static_cast<uint32_t>(px / 8) * 2654435761u) ^
                               (static_cast<uint32_t>(py / 14) * 40503u);
        if (py < h / 2) {  // text: dark glyphs in 8×14 cells on a light page
          const int cx = px % 8, cy = py % 14;
          const bool ink = cx < 6 && cy > 2 && cy < 12 && (glyph >> 29) != 0 &&
                           (((glyph >> cx) & 1) || ((glyph >> (8 + cy / 3)) & 1 && cx < 5));
          v = ink ? 0x202020u : 0xF4F4F0u;
        } else if (px < pw / 2) {  // photo: smooth gradients with a little noise
          const uint32_t n = seed >> 29;
          v = ((px * 255 / pw + n) & 0xFF) << 16 | ((py * 255 / h + n) & 0xFF) << 8 |
              ((px + py) / 8 & 0xFF);
        } else {  // light strokes on a dark editor
          const int cx = px % 8, cy = py % 14;
          const bool ink = cx < 6 && cy > 2 && cy < 12 && (glyph >> 30) != 0 &&
                           (((glyph >> (cx + 3)) & 1) || ((glyph >> (12 + cy / 3)) & 1 && cx < 5));
          v = ink ? 0x9CDCFEu : 0x1E1E1Eu;
        }
        picture[static_cast<size_t>(py) * pw + px] = v;
      }
    image = XCreateImage(dpy, DefaultVisual(dpy, DefaultScreen(dpy)),
                         static_cast<unsigned>(DefaultDepth(dpy, DefaultScreen(dpy))), ZPixmap, 0,
                         reinterpret_cast<char*>(picture.data()), static_cast<unsigned>(pw),
                         static_cast<unsigned>(h), 32, pw * 4);
  }

  // Shown once the first Expose comes: only then is there something to paint on, and a
  // long period must not hold the ready line back.
  for (XEvent ev; XNextEvent(dpy, &ev), ev.type != Expose;) {
  }
  std::printf("ready 0x%lx\n", win);
  std::fflush(stdout);
  auto next = std::chrono::steady_clock::now();
  for (unsigned long frame = 0;; ++frame) {
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
    }
    if (image) {
      XPutImage(dpy, win, gc, image, static_cast<int>(frame * 4 % kScroll), 0, 0, 0,
                static_cast<unsigned>(w), static_cast<unsigned>(h));
    } else {
      XSetForeground(dpy, gc, palette[frame % 4]);
      XFillRectangle(dpy, win, gc, 0, 0, w, h);
    }
    XSync(dpy, False);
    next += std::chrono::milliseconds(period_ms);
    std::this_thread::sleep_until(next);
  }
}
