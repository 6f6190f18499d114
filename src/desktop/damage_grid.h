#pragma once
// desktop::DamageGrid: what changed in a picture since the last sample, kept per row and
// per tile (kTileSize pixels square), for a producer that learns of changes as rectangles.
// Rectangles are cut to the picture; empty ones and those outside mark nothing. Used by
// one thread.
//
//   desktop::DamageGrid grid(width, height);
//   grid.Add({x, y, w, h});
//   desktop::DamageGrid::Changes changes = grid.Take();   // and the grid is clear again

#include <cstdint>
#include <vector>

#include "desktop/geometry.h"
#include "desktop/stream.h"

namespace desktop {

class DamageGrid {
 public:
  DamageGrid(int32_t width, int32_t height);

  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }

  // Marks the pixels `r` touches (in pixels of this picture; fractions widen it).
  void Add(const Rect& r);
  // Marks everything: the next Take says all changed.
  void AddAll() { all_ = true; }

  // What is marked so far, before a Take.
  bool All() const { return all_; }
  bool RowMarked(int32_t y) const { return rows_[static_cast<size_t>(y)] != 0; }
  // The same for tile `tx` of tile row `ty`.
  bool TileMarked(int32_t tx, int32_t ty) const {
    return tiles_[static_cast<size_t>(ty) * tiles_x_ + tx] != 0;
  }
  int32_t TilesX() const { return tiles_x_; }
  int32_t TilesY() const { return tiles_y_; }

  struct Changes {
    bool all = false;
    std::vector<RowSpan> rows;    // in order, apart; empty when `all`
    std::vector<TileSpan> tiles;  // row by row, in order, apart; empty when `all`
  };
  // What was marked since the last Take; the grid is clear afterwards.
  [[nodiscard]] Changes Take();

 private:
  int32_t width_;
  int32_t height_;
  int32_t tiles_x_;
  int32_t tiles_y_;
  bool all_ = false;
  std::vector<uint8_t> rows_;   // 1: the row changed
  std::vector<uint8_t> tiles_;  // 1: the tile changed, tile rows one after the other
};

}  // namespace desktop
