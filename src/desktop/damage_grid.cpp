#include "desktop/damage_grid.h"

#include <algorithm>
#include <cmath>

namespace desktop {
namespace {

// Spans of consecutive marks in `marks[0, n)`, the marks cleared on the way.
template <typename Emit>
void TakeRuns(uint8_t* marks, int32_t n, Emit emit) {
  for (int32_t i = 0; i < n;) {
    if (!marks[i]) {
      ++i;
      continue;
    }
    int32_t end = i;
    while (end < n && marks[end]) marks[end++] = 0;
    emit(i, end);
    i = end;
  }
}

}  // namespace

DamageGrid::DamageGrid(int32_t width, int32_t height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      tiles_x_((width_ + kTileSize - 1) / kTileSize),
      tiles_y_((height_ + kTileSize - 1) / kTileSize),
      rows_(static_cast<size_t>(height_), 0),
      tiles_(static_cast<size_t>(tiles_x_) * tiles_y_, 0) {}

void DamageGrid::Add(const Rect& r) {
  const auto [x0, x1] = PixelSpan(r.x, r.x + r.width, width_);
  const auto [y0, y1] = PixelSpan(r.y, r.y + r.height, height_);
  if (x0 >= x1 || y0 >= y1) return;
  std::fill(rows_.begin() + y0, rows_.begin() + y1, 1);
  const int32_t tx0 = x0 / kTileSize, tx1 = (x1 + kTileSize - 1) / kTileSize;
  for (int32_t ty = y0 / kTileSize; ty < (y1 + kTileSize - 1) / kTileSize; ++ty) {
    auto row = tiles_.begin() + static_cast<ptrdiff_t>(ty) * tiles_x_;
    std::fill(row + tx0, row + tx1, 1);
  }
}

DamageGrid::Changes DamageGrid::Take() {
  Changes c;
  c.all = all_;
  all_ = false;
  if (c.all) {
    std::fill(rows_.begin(), rows_.end(), 0);
    std::fill(tiles_.begin(), tiles_.end(), 0);
    return c;
  }
  TakeRuns(rows_.data(), height_, [&](int32_t b, int32_t e) { c.rows.push_back({b, e}); });
  for (int32_t ty = 0; ty < tiles_y_; ++ty)
    TakeRuns(tiles_.data() + static_cast<size_t>(ty) * tiles_x_, tiles_x_,
             [&](int32_t b, int32_t e) {
               c.tiles.push_back({ty, b, e});
             });
  return c;
}

}  // namespace desktop
