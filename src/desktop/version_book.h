#pragma once
// desktop::VersionBook: the change numbers of a stream's rows and tiles, kept up to date from
// what each sample changed and handed out with each sample as SampleVersions that nobody
// writes again. The arrays handed out are reused once nobody holds them, so a steady stream
// allocates none. Used by one thread; what it hands out may be let go of on any thread.
//
//   desktop::VersionBook book;
//   book.Reset(width, height);               // the next sample changes everything
//   book.Mark(number, grid.Take());
//   pixel_buffer.versions = book.Snapshot(number);

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/recycler.h"
#include "desktop/damage_grid.h"
#include "desktop/geometry.h"
#include "desktop/stream.h"

namespace desktop {

class VersionBook {
 public:
  VersionBook();

  // For pictures of `width` × `height` pixels, all of them changed by the next sample marked.
  void Reset(int32_t width, int32_t height);
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  int32_t TilesX() const { return tiles_x_; }

  // Marks what sample `number` changed: every row and tile when `changes.all` is set or
  // after a Reset; else the spans, cut to the picture (inverted ones mark nothing), and
  // when no tiles are given, every tile of the rows given.
  void Mark(uint64_t number, const DamageGrid::Changes& changes) {
    Mark(number, changes.all, changes.rows, changes.tiles);
  }
  void Mark(uint64_t number, bool all, std::span<const RowSpan> rows,
            std::span<const TileSpan> tiles);
  // Marks the rows and tiles `r` touches (in pixels; fractions widen it) as changed by
  // sample `number`.
  void MarkRect(uint64_t number, const Rect& r);

  // The number of the sample that last changed row `y`, or tile `tx` of tile row `ty`.
  uint64_t Row(int32_t y) const { return rows_[static_cast<size_t>(y)]; }
  uint64_t Tile(int32_t tx, int32_t ty) const {
    return tiles_[static_cast<size_t>(ty) * tiles_x_ + tx];
  }

  // The numbers as they stand, as the versions of sample `number`.
  [[nodiscard]] std::shared_ptr<const SampleVersions> Snapshot(uint64_t number);

 private:
  // Spares kept at most: what the holders' queues can take.
  static constexpr size_t kMaxSpares = 16;

  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t tiles_x_ = 0;
  int32_t tiles_y_ = 0;
  bool reset_ = true;
  std::vector<uint64_t> rows_;
  std::vector<uint64_t> tiles_;
  const std::shared_ptr<base::Recycler<SampleVersions>> spares_;
};

}  // namespace desktop
