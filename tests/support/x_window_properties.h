#pragma once
// What the test X clients tell the window manager and the capture code about
// their window: place and size, class, title (also as UTF-8) and process id.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <string>

namespace testsupport {

inline void SetWindowProperties(Display* dpy, Window win, int x, int y, int w, int h,
                                const char* instance, const std::string& klass,
                                const std::string& title) {
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  hints.x = x;
  hints.y = y;
  hints.width = w;
  hints.height = h;
  XSetWMNormalHints(dpy, win, &hints);
  XClassHint class_hint{const_cast<char*>(instance), const_cast<char*>(klass.c_str())};
  XSetClassHint(dpy, win, &class_hint);
  XStoreName(dpy, win, title.c_str());
  XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_NAME", False),
                  XInternAtom(dpy, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  long pid = getpid();
  XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
}

}  // namespace testsupport
