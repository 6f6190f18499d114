#pragma once
// desktop::x11::WindowTree: the window tree as the X server keeps it, read over an XCB
// connection of its own with every request of a step in flight at once, so that a read
// costs a few round trips whatever the number of windows. What is stacked where comes from
// here, never from properties that any client may write. Owned by one user at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/geometry.h"

struct xcb_connection_t;

namespace desktop::x11 {

class WindowTree {
 public:
  // Nothing when the display does not answer.
  [[nodiscard]] static std::unique_ptr<WindowTree> Open(const std::string& display_name);
  ~WindowTree();
  WindowTree(const WindowTree&) = delete;
  WindowTree& operator=(const WindowTree&) = delete;

  struct Node {
    uint32_t id = 0;
    Rect frame{};           // in root coordinates, border included
    bool viewable = false;  // it and every ancestor are mapped
    bool drawn = false;     // viewable and InputOutput: X paints it over what lies below
  };

  uint32_t Root() const { return root_; }
  uint32_t Atom(std::string_view name);

  // The root's children bottom to top, the order X draws them in: the topmost `limit` of
  // them. Nothing when the tree cannot be read.
  [[nodiscard]] std::optional<std::vector<uint32_t>> Stack(size_t limit);
  // Each window's node; nothing for one that is gone. Of the root's children the place is
  // known without asking where in the root they are.
  enum class Of { kRoot, kAnyParent };
  [[nodiscard]] std::vector<std::optional<Node>> Nodes(std::span<const uint32_t> windows,
                                                       Of children = Of::kAnyParent);
  // Each window's children bottom to top, the first `limit` of them; none for one that is gone.
  [[nodiscard]] std::vector<std::vector<uint32_t>> Children(std::span<const uint32_t> windows,
                                                            size_t limit);
  // The root's child that holds each window (the window itself when it is one) and how
  // many levels below it the window is; nothing for one that is gone, for the root, or
  // deeper than a window manager nests clients.
  struct Holder {
    uint32_t top = 0;
    int depth = 0;
  };
  [[nodiscard]] std::vector<std::optional<Holder>> TopLevelsOf(std::span<const uint32_t> windows);

  struct Property {
    uint32_t type = 0;
    uint8_t format = 0;  // 8, 16 or 32
    std::string bytes;   // 32-bit items as 4 bytes each
    bool cut = false;    // longer than asked for
  };
  // A property of each window, at most `max_bytes` of it; nothing where it is missing.
  [[nodiscard]] std::vector<std::optional<Property>> Properties(std::span<const uint32_t> windows,
                                                                uint32_t atom, size_t max_bytes);

 private:
  WindowTree(xcb_connection_t* c, uint32_t root) : c_(c), root_(root) {}
  xcb_connection_t* c_;
  uint32_t root_;
  std::vector<std::pair<std::string, uint32_t>> atoms_;
};

// The 32-bit items of a property as window ids, atoms or cardinals.
[[nodiscard]] std::vector<uint32_t> Items32(const WindowTree::Property& p);

}  // namespace desktop::x11
