#include "desktop/x11/window_tree.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace desktop::x11 {
namespace {

// Window managers put a client one or two windows below its frame; a chain longer than
// this is no client's.
constexpr int kMaxDepth = 8;

// An XCB reply, freed with free().
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// The error by reference: it is read only after the reply call has filled it in.
template <typename T>
Reply<T> Take(T* reply, xcb_generic_error_t*& error) {
  std::free(error);
  error = nullptr;
  return Reply<T>(reply, &std::free);
}

}  // namespace

std::unique_ptr<WindowTree> WindowTree::Open(const std::string& display_name) {
  int screen = 0;
  xcb_connection_t* c = xcb_connect(display_name.c_str(), &screen);
  if (!c) return nullptr;
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(c);
    return nullptr;
  }
  return std::unique_ptr<WindowTree>(new WindowTree(c, it.data->root));
}

WindowTree::~WindowTree() { xcb_disconnect(c_); }

uint32_t WindowTree::Atom(std::string_view name) {
  for (const auto& [n, a] : atoms_)
    if (n == name) return a;
  xcb_generic_error_t* error = nullptr;
  auto reply =
      Take(xcb_intern_atom_reply(
               c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(name.size()), name.data()), &error),
           error);
  const uint32_t atom = reply ? reply->atom : 0;
  if (atom != 0) atoms_.emplace_back(std::string(name), atom);
  return atom;
}

std::optional<std::vector<uint32_t>> WindowTree::Stack(size_t limit) {
  xcb_generic_error_t* error = nullptr;
  auto tree = Take(xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), &error), error);
  if (!tree) return std::nullopt;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const size_t n = static_cast<size_t>(xcb_query_tree_children_length(tree.get()));
  const size_t from = n > limit ? n - limit : 0;
  return std::vector<uint32_t>(children + from, children + n);
}

std::vector<std::optional<WindowTree::Node>> WindowTree::Nodes(std::span<const uint32_t> windows,
                                                               Of children) {
  const bool translate = children == Of::kAnyParent;
  std::vector<xcb_get_window_attributes_cookie_t> attrs;
  std::vector<xcb_get_geometry_cookie_t> geometry;
  std::vector<xcb_translate_coordinates_cookie_t> origin;
  attrs.reserve(windows.size());
  geometry.reserve(windows.size());
  origin.reserve(windows.size());
  for (uint32_t w : windows) {
    attrs.push_back(xcb_get_window_attributes(c_, w));
    geometry.push_back(xcb_get_geometry(c_, w));
    if (translate) origin.push_back(xcb_translate_coordinates(c_, w, root_, 0, 0));
  }
  std::vector<std::optional<Node>> nodes(windows.size());
  for (size_t i = 0; i < windows.size(); ++i) {
    xcb_generic_error_t* e1 = nullptr;
    xcb_generic_error_t* e2 = nullptr;
    xcb_generic_error_t* e3 = nullptr;
    auto a = Take(xcb_get_window_attributes_reply(c_, attrs[i], &e1), e1);
    auto g = Take(xcb_get_geometry_reply(c_, geometry[i], &e2), e2);
    auto o = translate ? Take(xcb_translate_coordinates_reply(c_, origin[i], &e3), e3)
                       : Reply<xcb_translate_coordinates_reply_t>(nullptr, &std::free);
    if (!a || !g || (translate && !o)) continue;  // gone meanwhile
    // The geometry's place is the border's outer corner in the parent; a translated origin
    // lies inside the border.
    const double bw = g->border_width;
    const double x = translate ? o->dst_x - bw : g->x, y = translate ? o->dst_y - bw : g->y;
    Node node{.id = windows[i],
              .frame = {x, y, g->width + 2 * bw, g->height + 2 * bw},
              .viewable = a->map_state == XCB_MAP_STATE_VIEWABLE,
              .drawn = false};
    node.drawn = node.viewable && a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
    nodes[i] = node;
  }
  return nodes;
}

std::vector<std::vector<uint32_t>> WindowTree::Children(std::span<const uint32_t> windows,
                                                        size_t limit) {
  std::vector<xcb_query_tree_cookie_t> cookies;
  cookies.reserve(windows.size());
  for (uint32_t w : windows) cookies.push_back(xcb_query_tree(c_, w));
  std::vector<std::vector<uint32_t>> out(windows.size());
  for (size_t i = 0; i < windows.size(); ++i) {
    xcb_generic_error_t* error = nullptr;
    auto tree = Take(xcb_query_tree_reply(c_, cookies[i], &error), error);
    if (!tree) continue;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const size_t n = std::min(limit, size_t(xcb_query_tree_children_length(tree.get())));
    out[i].assign(children, children + n);
  }
  return out;
}

std::vector<std::optional<WindowTree::Holder>> WindowTree::TopLevelsOf(
    std::span<const uint32_t> windows) {
  std::vector<std::optional<Holder>> out(windows.size());
  // One step up for every window still on its way, all at once.
  std::vector<uint32_t> at(windows.begin(), windows.end());
  std::vector<size_t> open;
  for (size_t i = 0; i < windows.size(); ++i)
    if (windows[i] != root_ && windows[i] != 0) open.push_back(i);
  for (int depth = 0; depth < kMaxDepth && !open.empty(); ++depth) {
    std::vector<xcb_query_tree_cookie_t> cookies;
    cookies.reserve(open.size());
    for (size_t i : open) cookies.push_back(xcb_query_tree(c_, at[i]));
    std::vector<size_t> still;
    for (size_t k = 0; k < open.size(); ++k) {
      xcb_generic_error_t* error = nullptr;
      auto tree = Take(xcb_query_tree_reply(c_, cookies[k], &error), error);
      if (!tree) continue;  // gone
      const size_t i = open[k];
      if (tree->parent == root_) {
        out[i] = Holder{.top = at[i], .depth = depth};
      } else if (tree->parent != 0) {
        at[i] = tree->parent;
        still.push_back(i);
      }
    }
    open = std::move(still);
  }
  return out;
}

std::vector<std::optional<WindowTree::Property>> WindowTree::Properties(
    std::span<const uint32_t> windows, uint32_t atom, size_t max_bytes) {
  std::vector<xcb_get_property_cookie_t> cookies;
  cookies.reserve(windows.size());
  const auto longs = static_cast<uint32_t>((max_bytes + 3) / 4);
  for (uint32_t w : windows)
    cookies.push_back(xcb_get_property(c_, 0, w, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, longs));
  std::vector<std::optional<Property>> out(windows.size());
  for (size_t i = 0; i < windows.size(); ++i) {
    xcb_generic_error_t* error = nullptr;
    auto reply = Take(xcb_get_property_reply(c_, cookies[i], &error), error);
    if (!reply || reply->type == XCB_NONE) continue;
    const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    const auto length = static_cast<size_t>(xcb_get_property_value_length(reply.get()));
    const size_t size = std::min(length, max_bytes);
    out[i] = Property{.type = reply->type,
                      .format = reply->format,
                      .bytes = std::string(data, size),
                      .cut = reply->bytes_after > 0 || size < length};
  }
  return out;
}

std::vector<uint32_t> Items32(const WindowTree::Property& p) {
  if (p.format != 32) return {};
  std::vector<uint32_t> items(p.bytes.size() / 4);
  if (!items.empty()) std::memcpy(items.data(), p.bytes.data(), items.size() * 4);
  return items;
}

}  // namespace desktop::x11
