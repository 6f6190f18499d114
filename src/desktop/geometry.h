#pragma once
// Points and rectangles in the desktop's global coordinate space: points, origin at the
// top-left corner of the main display, y growing downward.

#include <span>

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

}  // namespace desktop
