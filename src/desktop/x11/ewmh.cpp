#include "desktop/x11/ewmh.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <fstream>

namespace desktop::x11 {
namespace {

double ModeRefresh(const XRRModeInfo& m) {
  double lines = m.vTotal;
  if (m.modeFlags & RR_DoubleScan) lines *= 2;
  if (m.modeFlags & RR_Interlace) lines /= 2;
  if (m.hTotal == 0 || lines == 0) return 0;
  return static_cast<double>(m.dotClock) / (m.hTotal * lines);
}

double OutputRefresh(::Display* dpy, XRRScreenResources* res, RROutput output) {
  double hz = 0;
  if (XRROutputInfo* out = XRRGetOutputInfo(dpy, res, output)) {
    if (out->crtc) {
      if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, out->crtc)) {
        for (int i = 0; i < res->nmode; ++i)
          if (res->modes[i].id == crtc->mode) hz = ModeRefresh(res->modes[i]);
        XRRFreeCrtcInfo(crtc);
      }
    }
    XRRFreeOutputInfo(out);
  }
  return hz;
}

std::string ProcessName(int32_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

std::optional<Application> Owner(Connection& c, ::Window w) {
  Application app;
  XClassHint hint{};
  if (XGetClassHint(c.Get(), w, &hint)) {
    if (hint.res_class) app.bundle_id = hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  TakeLastError();
  if (auto pid = c.Cardinals(w, "_NET_WM_PID"); pid && !pid->empty()) {
    app.pid = static_cast<int32_t>((*pid)[0]);
    app.name = ProcessName(app.pid);
  }
  if (app.name.empty()) app.name = app.bundle_id;
  if (app.name.empty() && app.bundle_id.empty() && app.pid == 0) return std::nullopt;
  return app;
}

std::string Title(Connection& c, ::Window w) {
  if (auto name = c.Utf8(w, "_NET_WM_NAME")) return *name;
  XTextProperty prop{};
  std::string title;
  if (XGetWMName(c.Get(), w, &prop) && prop.value) {
    char** list = nullptr;
    int count = 0;
    if (Xutf8TextPropertyToTextList(c.Get(), &prop, &list, &count) >= Success && count > 0 &&
        list) {
      title = list[0];
      XFreeStringList(list);
    } else {
      title.assign(reinterpret_cast<char*>(prop.value), prop.nitems);
    }
    XFree(prop.value);
  }
  TakeLastError();
  return title;
}

// The frame in root coordinates and whether the window is shown.
std::optional<std::pair<Rect, bool>> Frame(Connection& c, ::Window w) {
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(c.Get(), w, &attrs) || TakeLastError()) return std::nullopt;
  int x = 0, y = 0;
  ::Window child = 0;
  if (!XTranslateCoordinates(c.Get(), w, c.Root(), 0, 0, &x, &y, &child) || TakeLastError())
    return std::nullopt;
  Rect r{static_cast<double>(x), static_cast<double>(y), static_cast<double>(attrs.width),
         static_cast<double>(attrs.height)};
  if (auto ext = c.Cardinals(w, "_NET_FRAME_EXTENTS"); ext && ext->size() == 4) {
    double left = (*ext)[0], right = (*ext)[1], top = (*ext)[2], bottom = (*ext)[3];
    r = {r.x - left, r.y - top, r.width + left + right, r.height + top + bottom};
  }
  bool shown = attrs.map_state == IsViewable;
  if (shown) {
    Atom hidden = c.Intern("_NET_WM_STATE_HIDDEN");
    auto states = c.Atoms(w, "_NET_WM_STATE");
    shown = std::find(states.begin(), states.end(), hidden) == states.end();
  }
  return std::make_pair(r, shown);
}

}  // namespace

std::vector<Display> QueryDisplays(Connection& c) {
  ::Display* dpy = c.Get();
  std::vector<Display> displays;
  int event_base = 0, error_base = 0;
  if (XRRQueryExtension(dpy, &event_base, &error_base)) {
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, c.Root());
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(dpy, c.Root(), True, &count);
    for (int i = 0; i < count; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      Display d;
      d.bounds = {static_cast<double>(m.x), static_cast<double>(m.y), static_cast<double>(m.width),
                  static_cast<double>(m.height)};
      d.pixel_width = m.width;
      d.pixel_height = m.height;
      d.scale = 1.0;
      if (res && m.noutput > 0) d.refresh_rate_hz = OutputRefresh(dpy, res, m.outputs[0]);
      if (m.primary)
        displays.insert(displays.begin(), d);
      else
        displays.push_back(d);
    }
    if (monitors) XRRFreeMonitors(monitors);
    if (res) XRRFreeScreenResources(res);
    TakeLastError();
  }
  if (displays.empty()) {
    int screen = DefaultScreen(dpy);
    Display d;
    d.pixel_width = DisplayWidth(dpy, screen);
    d.pixel_height = DisplayHeight(dpy, screen);
    d.bounds = {0, 0, static_cast<double>(d.pixel_width), static_cast<double>(d.pixel_height)};
    displays.push_back(d);
  }
  for (size_t i = 0; i < displays.size(); ++i) displays[i].id = static_cast<uint32_t>(i + 1);
  return displays;
}

ShareableContent QueryContent(Connection& c, bool on_screen_only) {
  ShareableContent content;
  content.displays = QueryDisplays(c);
  auto clients = c.Windows(c.Root(), "_NET_CLIENT_LIST_STACKING");
  if (!clients) clients = c.Windows(c.Root(), "_NET_CLIENT_LIST");
  if (!clients) return content;
  // Stacking order is bottom to top; the system lists windows front to back.
  for (auto it = clients->rbegin(); it != clients->rend(); ++it) {
    auto frame = Frame(c, *it);
    if (!frame) continue;  // gone meanwhile
    if (on_screen_only && !frame->second) continue;
    Window w;
    w.id = static_cast<uint32_t>(*it);
    w.frame = frame->first;
    w.on_screen = frame->second;
    w.title = Title(c, *it);
    w.owner = Owner(c, *it);
    if (w.owner && std::find(content.applications.begin(), content.applications.end(), *w.owner) ==
                       content.applications.end())
      content.applications.push_back(*w.owner);
    content.windows.push_back(std::move(w));
  }
  return content;
}

std::optional<Rect> ShownFrame(Connection& c, ::Window w) {
  auto frame = Frame(c, w);
  if (!frame || !frame->second) return std::nullopt;
  return frame->first;
}

std::vector<Rect> ExceptedAreas(Connection& c, std::span<const uint32_t> excepted) {
  std::vector<Rect> areas;
  if (excepted.empty()) return areas;
  auto stacking = c.Windows(c.Root(), "_NET_CLIENT_LIST_STACKING");
  if (!stacking) stacking.emplace();
  // The frames of the listed windows, asked for once each and only when needed.
  std::vector<std::optional<std::optional<Rect>>> frames(stacking->size());
  auto frame_at = [&](size_t i) -> const std::optional<Rect>& {
    if (!frames[i]) frames[i] = ShownFrame(c, (*stacking)[i]);
    return *frames[i];
  };
  for (uint32_t id : excepted) {
    auto at = std::find(stacking->begin(), stacking->end(), static_cast<::Window>(id));
    std::optional<Rect> frame;
    if (at == stacking->end())
      frame = ShownFrame(c, id);
    else
      frame = frame_at(static_cast<size_t>(at - stacking->begin()));
    if (!frame) continue;
    std::vector<Rect> pieces{*frame};
    if (at != stacking->end())
      for (size_t i = static_cast<size_t>(at - stacking->begin()) + 1;
           i < stacking->size() && !pieces.empty(); ++i) {
        const auto& above = frame_at(i);
        if (!above) continue;
        std::vector<Rect> left;
        for (const Rect& p : pieces)
          for (const Rect& q : Subtract(p, *above)) left.push_back(q);
        pieces = std::move(left);
      }
    for (const Rect& p : pieces)
      if (std::find(areas.begin(), areas.end(), p) == areas.end()) areas.push_back(p);
  }
  return areas;
}

std::optional<int32_t> FocusedPID(Connection& c) {
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(c.Get(), &focus, &revert);
  // The focus may sit on a child of the client window: walk up to the one with a pid.
  for (::Window w = focus; w != 0 && w != PointerRoot && w != c.Root();) {
    if (auto pid = c.Cardinals(w, "_NET_WM_PID"); pid && !pid->empty())
      return static_cast<int32_t>((*pid)[0]);
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(c.Get(), w, &root, &parent, &children, &n)) break;
    if (children) XFree(children);
    w = parent;
  }
  TakeLastError();
  if (auto active = c.Windows(c.Root(), "_NET_ACTIVE_WINDOW"); active && !active->empty())
    if (auto pid = c.Cardinals((*active)[0], "_NET_WM_PID"); pid && !pid->empty())
      return static_cast<int32_t>((*pid)[0]);
  return std::nullopt;
}

}  // namespace desktop::x11
