/*
 * Keeps, for one picture size, the number of the sample that last changed each row and each
 * 16-pixel tile. Reset sizes and zero-fills the arrays and sets reset_, so the next Mark stamps
 * everything. Mark and MarkRect write a sample number into the entries they touch. Snapshot copies
 * the arrays into a recycled SampleVersions for one sample.
 */
#include "desktop/version_book.h"

#include <algorithm>

namespace desktop {

VersionBook::VersionBook()
    : spares_(std::make_shared<base::Recycler<SampleVersions>>(kMaxSpares)) {}

void VersionBook::Reset(int32_t width, int32_t height) {
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  // Rounds up: a width of 1920 gives 120 tiles, and a height of 1080 gives 68 tile rows.
  tiles_x_ = (width_ + kTileSize - 1) / kTileSize;
  tiles_y_ = (height_ + kTileSize - 1) / kTileSize;
  rows_.assign(static_cast<size_t>(height_), 0);
  tiles_.assign(static_cast<size_t>(tiles_x_) * tiles_y_, 0);
  reset_ = true;
}

void VersionBook::Mark(uint64_t number, bool all, std::span<const RowSpan> rows,
                       std::span<const TileSpan> tiles) {
  // After a Reset the spans are ignored; the zero-filled entries would otherwise claim to be
  // unchanged since before any sample.
  if (all || reset_) {
    std::fill(rows_.begin(), rows_.end(), number);
    std::fill(tiles_.begin(), tiles_.end(), number);
    reset_ = false;
    return;
  }
  for (const RowSpan& r : rows) {
    const int32_t from = std::clamp(r.begin, 0, height_);
    // Clamped to at least `from`, so an inverted span fills nothing.
    const int32_t to = std::clamp(r.end, from, height_);
    std::fill(rows_.begin() + from, rows_.begin() + to, number);
    // Example: rows 10–40 with no tiles fill tile rows 0 to 2, since 39 / 16 is 2, that is entries
    // 0 up to 3 × tiles_x_.
    if (tiles.empty() && from < to)
      std::fill(tiles_.begin() + static_cast<ptrdiff_t>(from / kTileSize) * tiles_x_,
                tiles_.begin() + static_cast<ptrdiff_t>((to - 1) / kTileSize + 1) * tiles_x_,
                number);
  }
  for (const TileSpan& t : tiles) {
    // Tile rows outside the picture are skipped.
    if (t.row < 0 || t.row >= tiles_y_) continue;
    const int32_t from = std::clamp(t.begin, 0, tiles_x_);
    const int32_t to = std::clamp(t.end, from, tiles_x_);
    auto row = tiles_.begin() + static_cast<ptrdiff_t>(t.row) * tiles_x_;
    std::fill(row + from, row + to, number);
  }
}

void VersionBook::MarkRect(uint64_t number, const Rect& r) {
  const auto [x0, x1] = PixelSpan(r.x, r.x + r.width, width_);
  const auto [y0, y1] = PixelSpan(r.y, r.y + r.height, height_);
  // A rectangle that covers no whole or partial pixel inside the picture marks nothing.
  if (x0 >= x1 || y0 >= y1) return;
  std::fill(rows_.begin() + y0, rows_.begin() + y1, number);
  // Example: y 20–50 touches tile rows 1 to 3, since 49 / 16 is 3; each row fills tiles x0 / 16
  // through (x1 - 1) / 16.
  for (int32_t ty = y0 / kTileSize; ty <= (y1 - 1) / kTileSize; ++ty) {
    auto row = tiles_.begin() + static_cast<ptrdiff_t>(ty) * tiles_x_;
    std::fill(row + x0 / kTileSize, row + (x1 - 1) / kTileSize + 1, number);
  }
}

std::shared_ptr<const SampleVersions> VersionBook::Snapshot(uint64_t number) {
  // A spare comes back when the last holder lets go (freed when the book has gone).
  std::shared_ptr<SampleVersions> v = spares_->Take();
  v->number = number;
  v->rows.assign(rows_.begin(), rows_.end());  // into the spare's memory: no allocation
  v->tiles.assign(tiles_.begin(), tiles_.end());
  return v;
}

}  // namespace desktop
