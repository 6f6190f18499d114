#include "desktop/x11/ewmh.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <fstream>
#include <unordered_map>
#include <unordered_set>

#include "desktop/x11/window_tree.h"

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

// What a listing reads at most. Any client may write any window's properties, and as much
// as it likes: a listing costs what the real windows cost, never what a property claims.
constexpr size_t kMaxListItems = 1 << 16;  // of each EWMH client list
constexpr size_t kMaxTopLevels = 1 << 14;  // the topmost children of the root
constexpr size_t kMaxChildren = 1024;      // looked at in each of them for the client
constexpr size_t kMaxWindows = 4096;       // listed
constexpr size_t kMaxUnplaced = 1024;      // listed clients looked for deeper in the tree
constexpr size_t kMaxTitleBytes = 4096;
constexpr size_t kMaxClassBytes = 1024;
// Pieces of one masked window: past this many, the windows above it no longer cut it, so
// that a swarm of small windows costs a bounded time and masks more rather than less.
constexpr size_t kMaxPieces = 256;
constexpr size_t kMaxCuts = 1 << 16;  // pieces cut, over all the excepted windows
constexpr size_t kMaxAreas = 1024;    // handed back; past it, one area holds them all

bool Overlap(const Rect& a, const Rect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// The text of a WM_NAME, whatever its encoding.
std::string TextOf(Connection& c, const WindowTree::Property& p) {
  if (p.format != 8) return {};
  XTextProperty prop{};
  prop.value = reinterpret_cast<unsigned char*>(const_cast<char*>(p.bytes.data()));
  prop.encoding = p.type;
  prop.format = 8;
  prop.nitems = p.bytes.size();
  char** list = nullptr;
  int count = 0;
  std::string text;
  if (Xutf8TextPropertyToTextList(c.Get(), &prop, &list, &count) >= Success && count > 0 && list)
    text = list[0];
  else
    text = p.bytes;
  if (list) XFreeStringList(list);
  return text;
}

// The application named by "instance\0class\0": the class.
std::string ClassOf(const WindowTree::Property& p) {
  if (p.format != 8) return {};
  const size_t end = p.bytes.find('\0');
  if (end == std::string::npos) return {};
  const size_t next = p.bytes.find('\0', end + 1);
  return p.bytes.substr(end + 1, next == std::string::npos ? std::string::npos : next - end - 1);
}

// Titles and owners of `windows`, each property asked for of all of them at once.
void Describe(Connection& c, WindowTree& tree, std::vector<Window>& windows) {
  std::vector<uint32_t> ids;
  ids.reserve(windows.size());
  for (const Window& w : windows) ids.push_back(w.id);
  const uint32_t utf8 = tree.Atom("UTF8_STRING");
  auto net_names = tree.Properties(ids, tree.Atom("_NET_WM_NAME"), kMaxTitleBytes);
  auto names = tree.Properties(ids, tree.Atom("WM_NAME"), kMaxTitleBytes);
  auto classes = tree.Properties(ids, tree.Atom("WM_CLASS"), kMaxClassBytes);
  auto pids = tree.Properties(ids, tree.Atom("_NET_WM_PID"), 4);
  for (size_t i = 0; i < windows.size(); ++i) {
    Window& w = windows[i];
    if (net_names[i] && net_names[i]->type == utf8 && net_names[i]->format == 8)
      w.title = net_names[i]->bytes;
    else if (names[i])
      w.title = TextOf(c, *names[i]);
    Application app;
    if (classes[i]) app.bundle_id = ClassOf(*classes[i]);
    if (pids[i] && pids[i]->type == XA_CARDINAL) {
      auto items = Items32(*pids[i]);
      if (!items.empty()) {
        app.pid = static_cast<int32_t>(items[0]);
        app.name = ProcessName(app.pid);
      }
    }
    if (app.name.empty()) app.name = app.bundle_id;
    if (!app.name.empty() || !app.bundle_id.empty() || app.pid != 0) w.owner = std::move(app);
  }
}

// The most a decoration takes on one side of a frame.
constexpr uint32_t kMaxExtent = 256;

// Where a window shows with its decorations: the whole frame when it is the frame, or the
// frame's child placed as a window manager places its client (its frame extents lead
// exactly to the frame); else its own rectangle, within the frame. So a window that some
// client makes inside another's window or frame takes its own place only.
std::optional<Rect> Presented(const WindowTree::Node& own, int depth,
                              const std::optional<WindowTree::Property>& extents,
                              const WindowTree::Node& top) {
  if (depth == 0) return top.frame;
  if (depth == 1 && extents && extents->type == XA_CARDINAL) {
    auto e = Items32(*extents);
    if (e.size() == 4 && std::ranges::all_of(e, [](uint32_t v) { return v <= kMaxExtent; })) {
      const Rect decorated{own.frame.x - e[0], own.frame.y - e[2], own.frame.width + e[0] + e[1],
                           own.frame.height + e[2] + e[3]};
      if (decorated == top.frame) return top.frame;
    }
  }
  const double x0 = std::max(own.frame.x, top.frame.x), y0 = std::max(own.frame.y, top.frame.y);
  const double x1 = std::min(own.frame.x + own.frame.width, top.frame.x + top.frame.width);
  const double y1 = std::min(own.frame.y + own.frame.height, top.frame.y + top.frame.height);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return Rect{x0, y0, x1 - x0, y1 - y0};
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
  WindowTree* tree = c.Tree();
  if (!tree) return content;
  // The window manager's client lists name the windows to list; where they are stacked,
  // the server says.
  std::unordered_set<uint32_t> named;
  bool cut = false, listed = false;
  const uint32_t root = tree->Root();
  for (const char* list : {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST"}) {
    auto p = tree->Properties(std::span(&root, 1), tree->Atom(list), 4 * kMaxListItems)[0];
    if (!p || p->type != XA_WINDOW) continue;
    listed = true;
    cut = cut || p->cut;
    for (uint32_t id : Items32(*p)) named.insert(id);
  }
  if (!listed) return content;
  auto stack = tree->Stack(kMaxTopLevels);
  if (!stack) return content;
  auto nodes = tree->Nodes(*stack, WindowTree::Of::kRoot);
  auto children = tree->Children(*stack, kMaxChildren);
  // A client is its frame's child, or the frame itself when nothing reparents it. When a
  // list was too long to read whole, the window manager's mark on its clients tells too.
  struct Client {
    uint32_t id;
    int depth;
  };
  std::vector<std::vector<Client>> clients(stack->size());
  std::vector<std::pair<size_t, Client>> candidates;  // for WM_STATE
  for (size_t i = 0; i < stack->size(); ++i) {
    if (!nodes[i]) continue;
    if (named.contains((*stack)[i])) clients[i].push_back({(*stack)[i], 0});
    for (uint32_t child : children[i])
      if (named.contains(child)) clients[i].push_back({child, 1});
    if (clients[i].empty() && cut) {
      candidates.push_back({i, {(*stack)[i], 0}});
      for (uint32_t child : children[i]) candidates.push_back({i, {child, 1}});
    }
  }
  if (!candidates.empty()) {
    candidates.resize(std::min(candidates.size(), kMaxListItems));
    std::vector<uint32_t> ids;
    for (const auto& [i, client] : candidates) ids.push_back(client.id);
    auto state = tree->Properties(ids, tree->Atom("WM_STATE"), 8);
    for (size_t k = 0; k < candidates.size(); ++k)
      if (state[k]) clients[candidates[k].first].push_back(candidates[k].second);
  }
  std::unordered_set<uint32_t> placed;
  for (const auto& in_frame : clients)
    for (const Client& client : in_frame) placed.insert(client.id);
  // Clients that a window manager nests deeper, found from below.
  std::vector<uint32_t> unplaced;
  for (uint32_t id : named)
    if (!placed.contains(id) && unplaced.size() < kMaxUnplaced) unplaced.push_back(id);
  if (!unplaced.empty()) {
    std::unordered_map<uint32_t, size_t> at;
    for (size_t i = 0; i < stack->size(); ++i) at.emplace((*stack)[i], i);
    auto holders = tree->TopLevelsOf(unplaced);
    for (size_t k = 0; k < unplaced.size(); ++k)
      if (holders[k])
        if (auto it = at.find(holders[k]->top); it != at.end() && nodes[it->second])
          clients[it->second].push_back({unplaced[k], holders[k]->depth});
  }
  // Front to back: the top of the stack first.
  std::vector<std::pair<size_t, Client>> found;
  for (size_t i = stack->size(); i-- > 0 && found.size() < kMaxWindows;)
    for (const Client& client : clients[i])
      if (found.size() < kMaxWindows) found.push_back({i, client});
  std::vector<uint32_t> ids;
  for (const auto& [i, client] : found) ids.push_back(client.id);
  auto own = tree->Nodes(ids);
  auto extents = tree->Properties(ids, tree->Atom("_NET_FRAME_EXTENTS"), 16);
  for (size_t k = 0; k < found.size(); ++k) {
    if (!own[k] || (on_screen_only && !own[k]->viewable)) continue;
    auto frame = Presented(*own[k], found[k].second.depth, extents[k], *nodes[found[k].first]);
    if (!frame) continue;
    Window w;
    w.id = found[k].second.id;
    w.frame = *frame;
    w.on_screen = own[k]->viewable;
    content.windows.push_back(std::move(w));
  }
  Describe(c, *tree, content.windows);
  for (const Window& w : content.windows)
    if (w.owner && std::find(content.applications.begin(), content.applications.end(), *w.owner) ==
                       content.applications.end())
      content.applications.push_back(*w.owner);
  return content;
}

std::vector<Rect> ExceptedAreas(Connection& c, std::span<const uint32_t> excepted) {
  std::vector<Rect> areas;
  if (excepted.empty()) return areas;
  WindowTree* tree = c.Tree();
  std::optional<std::vector<uint32_t>> stack;
  if (tree) stack = tree->Stack(kMaxTopLevels);
  if (!stack) {
    // Where the windows are cannot be known: nothing of the screen is shown.
    const int screen = DefaultScreen(c.Get());
    areas.push_back(
        {0, 0, double(DisplayWidth(c.Get(), screen)), double(DisplayHeight(c.Get(), screen))});
    return areas;
  }
  const auto ids = excepted.first(std::min(excepted.size(), kMaxWindows));
  auto holders = tree->TopLevelsOf(ids);
  auto own = tree->Nodes(ids);
  auto extents = tree->Properties(ids, tree->Atom("_NET_FRAME_EXTENTS"), 16);
  std::unordered_map<uint32_t, size_t> at;
  for (size_t i = 0; i < stack->size(); ++i) at.emplace((*stack)[i], i);
  // The root's children that hold them; those below the part of the stack looked at are
  // taken whole.
  std::vector<size_t> held;  // of ids
  std::vector<uint32_t> deep_tops;
  std::vector<size_t> deep;  // of ids
  size_t lowest = stack->size();
  for (size_t k = 0; k < ids.size(); ++k) {
    if (!holders[k] || !own[k] || !own[k]->viewable) continue;  // gone, or shown nowhere
    if (auto it = at.find(holders[k]->top); it != at.end()) {
      held.push_back(k);
      lowest = std::min(lowest, it->second);
    } else {
      deep.push_back(k);
      deep_tops.push_back(holders[k]->top);
    }
  }
  auto deep_nodes = tree->Nodes(deep_tops, WindowTree::Of::kRoot);
  for (size_t d = 0; d < deep.size(); ++d)
    if (deep_nodes[d])
      if (auto r =
              Presented(*own[deep[d]], holders[deep[d]]->depth, extents[deep[d]], *deep_nodes[d]))
        areas.push_back(*r);
  // Each place once, from the lowest frame up: only what is stacked above matters.
  std::vector<std::pair<size_t, Rect>> shown;
  auto nodes = tree->Nodes(std::span(*stack).subspan(lowest), WindowTree::Of::kRoot);
  for (size_t k : held) {
    const size_t i = at[holders[k]->top] - lowest;
    if (!nodes[i] || !nodes[i]->viewable) continue;
    if (auto r = Presented(*own[k], holders[k]->depth, extents[k], *nodes[i]))
      if (std::ranges::find(shown, std::make_pair(i, *r)) == shown.end()) shown.push_back({i, *r});
  }
  size_t cuts = 0;
  for (const auto& [i, place] : shown) {
    // What X draws over it: the frames stacked above.
    std::vector<Rect> pieces{place};
    for (size_t j = i + 1;
         j < nodes.size() && !pieces.empty() && pieces.size() <= kMaxPieces && cuts < kMaxCuts;
         ++j) {
      if (!nodes[j] || !nodes[j]->drawn || !Overlap(place, nodes[j]->frame)) continue;
      std::vector<Rect> left;
      for (const Rect& p : pieces)
        for (const Rect& q : Subtract(p, nodes[j]->frame)) left.push_back(q);
      cuts += pieces.size();
      pieces = std::move(left);
    }
    areas.insert(areas.end(), pieces.begin(), pieces.end());
  }
  if (areas.size() > kMaxAreas) {
    // Too many to draw for each sample: what holds them all.
    Rect all = areas.front();
    for (const Rect& r : areas) {
      const double x1 = std::max(all.x + all.width, r.x + r.width);
      const double y1 = std::max(all.y + all.height, r.y + r.height);
      all.x = std::min(all.x, r.x);
      all.y = std::min(all.y, r.y);
      all.width = x1 - all.x;
      all.height = y1 - all.y;
    }
    areas.assign(1, all);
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
