// pelko-x-probe: a small real X client for tests. It shows one window of a solid colour
// with a title, a class and its pid, and reports on standard output what it receives:
//   ready 0x<window id>
//   key press keysym=0x<keysym> state=0x<modifiers> text=<UTF-8>
//   button press <button> <root x> <root y>
//   button release <button> <root x> <root y>
//   motion <root x> <root y>            (with --motion)
// Usage: pelko-x-probe [--title T] [--class C] [--color RRGGBB] [--geometry WxH+X+Y] [--motion]

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "x_window_properties.h"

namespace {

std::string Utf8(unsigned long cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// The text a keysym types: Latin-1 keysyms are their code point, Unicode keysyms carry it.
std::string TextOf(KeySym sym) {
  if (sym >= 0x20 && sym <= 0x7E) return Utf8(sym);
  if (sym >= 0xA0 && sym <= 0xFF) return Utf8(sym);
  if (sym >= 0x1000100 && sym <= 0x110FFFF) return Utf8(sym - 0x1000000);
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  std::string title = "pelko probe", klass = "PelkoProbe";
  unsigned long color = 0x3366CC;
  int w = 300, h = 200, x = 50, y = 50;
  bool motion = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--title")
      title = next();
    else if (a == "--class")
      klass = next();
    else if (a == "--color")
      color = std::strtoul(next().c_str(), nullptr, 16);
    else if (a == "--geometry")
      std::sscanf(next().c_str(), "%dx%d+%d+%d", &w, &h, &x, &y);
    else if (a == "--motion")
      motion = true;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 2;
  Window root = DefaultRootWindow(dpy);
  XSetWindowAttributes attrs{};
  attrs.background_pixel = color;
  attrs.event_mask = KeyPressMask | ButtonPressMask | ButtonReleaseMask | ExposureMask |
                     StructureNotifyMask | (motion ? PointerMotionMask : 0);
  Window win = XCreateWindow(dpy, root, x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWBackPixel | CWEventMask, &attrs);
  testsupport::SetWindowProperties(dpy, win, x, y, w, h, "pelko-x-probe", klass, title);
  XMapWindow(dpy, win);
  bool ready = false;
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    switch (ev.type) {
      case MappingNotify:
        XRefreshKeyboardMapping(&ev.xmapping);
        break;
      case Expose:
        if (!ready) {
          ready = true;
          std::printf("ready 0x%lx\n", win);
        }
        break;
      case KeyPress: {
        char buf[32];
        KeySym sym = 0;
        XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
        std::printf("key press keysym=0x%lx state=0x%x text=%s\n", sym, ev.xkey.state,
                    TextOf(sym).c_str());
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        std::printf("button %s %u %d %d\n", ev.type == ButtonPress ? "press" : "release",
                    ev.xbutton.button, ev.xbutton.x_root, ev.xbutton.y_root);
        break;
      case MotionNotify:
        std::printf("motion %d %d\n", ev.xmotion.x_root, ev.xmotion.y_root);
        break;
      default:
        break;
    }
    std::fflush(stdout);
  }
}
