/*
 * Checks how DamageGrid turns added rectangles into changed pixel rows and changed tiles for one
 * picture. Take hands back the accumulated Changes and clears them. AddAll sets the all flag in
 * place of any spans. One grid runs every case in turn, so each case also relies on the Take
 * before it having left nothing behind.
 */
#include "desktop/damage_grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace desktop {
namespace {

using Rows = std::vector<RowSpan>;
using Tiles = std::vector<TileSpan>;

// A 100×40 picture: tiles of 16 make 7 columns (the last 4 pixels wide) and 3 rows (the
// last 8 pixels tall).
TEST(DamageGridTest, RectanglesMarkTheRowsAndTilesTheyTouchCutToThePicture) {
  // A NaN coordinate must mark nothing, like a zero or negative size.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<Rect> added;
    Rows rows;
    Tiles tiles;
  };
  // Rows are half-open pixel spans; tiles read {tile row, first column, one past the last}. For
  // example, {31, 15, 2, 2} covers x 31..33, which is columns 1 and 2, and y 15..17, which is tile
  // rows 0 and 1, giving {0,1,3} and {1,1,3}.
  const Case cases[] = {
      {"inside one tile", {{20, 18, 5, 3}}, {{18, 21}}, {{1, 1, 2}}},
      {"a tile exactly", {{16, 16, 16, 16}}, {{16, 32}}, {{1, 1, 2}}},
      {"one pixel over a tile edge", {{31, 15, 2, 2}}, {{15, 17}}, {{0, 1, 3}, {1, 1, 3}}},
      {"fractions widen outward", {{15.5, 0.5, 0.25, 0.25}}, {{0, 1}}, {{0, 0, 1}}},
      {"the short tiles at the edges", {{97, 38, 3, 2}}, {{38, 40}}, {{2, 6, 7}}},
      {"cut at the picture",
       {{-10, -10, 30, 12}, {90, 30, 50, 50}},
       {{0, 2}, {30, 40}},
       {{0, 0, 2}, {1, 5, 7}, {2, 5, 7}}},
      {"outside", {{-20, 5, 20, 5}, {100, 5, 5, 5}, {5, 40, 5, 5}, {5, -9, 5, 9}}, {}, {}},
      {"empty", {{10, 10, 0, 5}, {10, 10, 5, 0}, {10, 10, -5, 5}, {kNaN, 1, 2, 2}}, {}, {}},
      {"overlapping ones merge",
       {{0, 0, 10, 4}, {5, 2, 30, 4}, {0, 8, 1, 1}},
       {{0, 6}, {8, 9}},
       {{0, 0, 3}}},
      {"whole rows", {{0, 0, 100, 40}}, {{0, 40}}, {{0, 0, 7}, {1, 0, 7}, {2, 0, 7}}},
  };
  // Shared across cases, so a Take that kept anything would spoil the next case's expectations.
  DamageGrid grid(100, 40);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Rect& r : c.added) grid.Add(r);
    DamageGrid::Changes got = grid.Take();
    EXPECT_FALSE(got.all);
    EXPECT_EQ(got.rows, c.rows);
    EXPECT_EQ(got.tiles, c.tiles);
  }
}

// A 33×17 grid has short last tiles in both directions.
TEST(DamageGridTest, TakeClearsAndAllStandsForEverything) {
  DamageGrid grid(33, 17);
  grid.Add({1, 1, 1, 1});
  ASSERT_EQ(grid.Take().rows, (Rows{{1, 2}}));
  DamageGrid::Changes again = grid.Take();
  EXPECT_TRUE(again.rows.empty());
  EXPECT_TRUE(again.tiles.empty());

  grid.Add({1, 1, 1, 1});
  // AddAll drops the spans added before it: the Take below reports all with empty rows and tiles.
  grid.AddAll();
  DamageGrid::Changes all = grid.Take();
  EXPECT_TRUE(all.all);
  EXPECT_TRUE(all.rows.empty());
  EXPECT_TRUE(all.tiles.empty());
  // Nothing of before the "all" is left over.
  DamageGrid::Changes after = grid.Take();
  EXPECT_FALSE(after.all);
  EXPECT_TRUE(after.rows.empty());
  EXPECT_TRUE(after.tiles.empty());
}

}  // namespace
}  // namespace desktop
