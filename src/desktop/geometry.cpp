#include "desktop/geometry.h"

#include <algorithm>
#include <cmath>

namespace desktop {
namespace {

// `p` within `r`, whose last whole point on each axis is at origin + extent - 1; an area
// narrower than one point holds only its origin.
Point ClampInto(Point p, const Rect& r) {
  return {std::clamp(p.x, r.x, std::max(r.x, r.x + r.width - 1)),
          std::clamp(p.y, r.y, std::max(r.y, r.y + r.height - 1))};
}

double SquaredDistance(Point a, Point b) {
  return (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y);
}

}  // namespace

Point ClampToScreens(Point p, std::span<const Rect> screens) {
  if (screens.empty()) return p;
  if (std::isnan(p.x)) p.x = 0;
  if (std::isnan(p.y)) p.y = 0;
  Point best = ClampInto(p, screens.front());
  double bestDistance = SquaredDistance(best, p);
  for (const Rect& r : screens.subspan(1)) {
    const Point q = ClampInto(p, r);
    if (const double d = SquaredDistance(q, p); d < bestDistance) {
      best = q;
      bestDistance = d;
    }
  }
  return best;
}

std::pair<int32_t, int32_t> PixelSpan(double from, double to, int32_t limit) {
  if (!(to > from)) return {0, 0};  // also NaN
  const double lo = std::clamp(std::floor(from), 0.0, double(limit));
  const double hi = std::clamp(std::ceil(to), 0.0, double(limit));
  return {static_cast<int32_t>(lo), static_cast<int32_t>(hi)};
}

}  // namespace desktop
