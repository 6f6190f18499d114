#pragma once
// Points and rectangles in the desktop's global coordinate space: points, origin at the
// top-left corner of the main display, y growing downward.

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace desktop {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;

  bool Contains(Point p) const {
    return p.x >= x && p.y >= y && p.x < x + width && p.y < y + height;
  }
};

// Where the pointer goes when an event asks for `p`: as the platform does, a place off
// every screen area is moved to the nearest point of one, its last whole point on each
// edge included (x = 1280 on a 1280-wide screen lands on 1279). Without areas, `p`.
[[nodiscard]] Point ClampToScreens(Point p, std::span<const Rect> screens);

// The whole pixels [floor(from), ceil(to)) touches, cut to [0, limit); an empty span when
// nothing of it is inside (or `to` is not past `from`).
[[nodiscard]] std::pair<int32_t, int32_t> PixelSpan(double from, double to, int32_t limit);

// What of `r` lies outside `hole`: at most four rectangles (the bands above and below
// it, then the pieces left and right of it), none when `hole` covers `r`.
inline std::vector<Rect> Subtract(const Rect& r, const Rect& hole) {
  const double x0 = std::max(r.x, hole.x), x1 = std::min(r.x + r.width, hole.x + hole.width);
  const double y0 = std::max(r.y, hole.y), y1 = std::min(r.y + r.height, hole.y + hole.height);
  if (r.width <= 0 || r.height <= 0) return {};
  if (x0 >= x1 || y0 >= y1) return {r};
  std::vector<Rect> out;
  if (y0 > r.y) out.push_back({r.x, r.y, r.width, y0 - r.y});
  if (y1 < r.y + r.height) out.push_back({r.x, y1, r.width, r.y + r.height - y1});
  if (x0 > r.x) out.push_back({r.x, y0, x0 - r.x, y1 - y0});
  if (x1 < r.x + r.width) out.push_back({x1, y0, r.x + r.width - x1, y1 - y0});
  return out;
}

}  // namespace desktop
