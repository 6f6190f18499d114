/*
 * Tests ChangeTracker on a 64×48 picture whose 16-pixel tiles form a 4×3 grid of 12. Replay builds
 * a tracker by feeding recorded samples through AddDamage and Commit. Tests then ask what a buffer
 * holding a given sample must re-grab, what a new sample reports as changed in row spans, tile
 * spans and per-row and per-tile change numbers, and how sample numbering and the version arrays
 * behave. Rectangles are x, y, width, height, and a TileSpan is a tile row plus a half-open range
 * of tile columns.
 */
#include "desktop/change_tracker.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace desktop {
namespace {

using Rows = std::vector<RowSpan>;
using Tiles = std::vector<TileSpan>;
using Overlays = ChangeTracker::Overlays;

// A 64×48 picture: tiles of 16 make 4 columns and 3 rows.
constexpr int32_t kWidth = 64, kHeight = 48;

// One sample made: the damage before it and what it drew.
struct Made {
  std::vector<Rect> damage{};
  Overlays drawn{};
};

// Feeds each sample's damage, then commits its overlays, discarding the result. Samples thus get
// numbers 1, 2, … in order.
ChangeTracker Replay(const std::vector<Made>& samples) {
  ChangeTracker tracker(kWidth, kHeight);
  for (const Made& m : samples) {
    for (const Rect& r : m.damage) tracker.AddDamage(r);
    (void)tracker.Commit(m.drawn);
  }
  return tracker;
}

// A different serial at the same place stands for another cursor image, which counts as a change.
Overlays Cursor(Rect r, unsigned long serial = 1) {
  return {.masks = {}, .cursor = r, .cursor_serial = serial};
}
Overlays Mask(Rect r) { return {.masks = {r}, .cursor = std::nullopt, .cursor_serial = 0}; }

// What a buffer that holds sample `content` must have grabbed for the next sample.
TEST(ChangeTrackerTest, ABufferGrabsWhatChangedSinceItsSampleAndWhereOverlaysAre) {
  struct Case {
    const char* name;
    std::vector<Made> made;  // samples 1, 2, ...
    std::vector<Rect> damage;
    // The sample number the buffer's pixels come from; 0 means it has never been filled.
    uint64_t content;
    Overlays now;
    Rows rows;
    ColumnSpan first_band;  // of the first row span
  };
  // Worked example, the third case: one sample made, then damage {20,20,10,10} rows 20–30, x
  // 20–29. A buffer holding sample 1 re-grabs rows 20–30 in band 16–32, the whole 16-wide tile
  // column containing x 20–29. Cursor bands, by contrast, stay at the cursor's exact columns.
  const Case cases[] = {
      {"a fresh buffer: everything", {}, {}, 0, {}, {{0, kHeight}}, {0, kWidth}},
      {"the first sample still due: everything", {}, {}, 3, {}, {{0, kHeight}}, {0, kWidth}},
      {"damage since its sample: the tiles' columns",
       {{}},
       {{20, 20, 10, 10}},
       1,
       {},
       {{20, 30}},
       {16, 32}},
      {"damage after its sample, before the last one",
       {{}, {{{0, 0, 8, 4}}}},
       {},
       1,
       {},
       {{0, 4}},
       {0, 16}},
      {"the last sample's buffer: nothing", {{}, {{{0, 0, 8, 4}}}}, {}, 2, {}, {}, {}},
      {"a still cursor: its own columns, where it is",
       {{.damage = {}, .drawn = Cursor({40, 30, 8, 8})}},
       {},
       1,
       Cursor({40, 30, 8, 8}),
       {{30, 38}},
       {40, 48}},
      {"a cursor that moves: where it was and where it goes",
       {{.damage = {}, .drawn = Cursor({0, 0, 4, 4})}},
       {},
       1,
       Cursor({50, 40, 4, 4}),
       {{0, 4}, {40, 44}},
       {0, 4}},
      {"a mask drawn over damage: the damage's tiles and the mask",
       {{.damage = {}, .drawn = Mask({0, 16, 10, 10})}},
       {{40, 20, 4, 4}},
       1,
       Mask({0, 16, 10, 10}),
       {{16, 26}},
       {0, 48}},
  };
  // Damage added after Replay is not committed, so it counts as pending since the last sample.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeTracker tracker = Replay(c.made);
    for (const Rect& r : c.damage) tracker.AddDamage(r);
    const Rows rows = tracker.RowsToGrab(c.content, c.now);
    EXPECT_EQ(rows, c.rows);
    // Only the first row span's column band is checked.
    if (!rows.empty()) {
      EXPECT_EQ(tracker.ColumnsToGrab(c.content, c.now, rows[0]), c.first_band);
    }
  }
}

// What a made sample says changed since the one before, as spans and as change numbers.
TEST(ChangeTrackerTest, ASampleChangesItsDamageAndTheOverlaysThatMovedOrChanged) {
  struct Case {
    const char* name;
    std::vector<Made> before;  // samples 1, 2, ...
    Made made;
    Rows rows;
    Tiles tiles;
  };
  // Worked example, the moved cursor: {0,0,8,8} to {40,30,8,8} marks rows 0–8 and 30–38. Its tiles
  // are row 0 column 0, plus column 2 (x 40–47) in tile rows 1 and 2, since y 30–37 crosses the 32
  // boundary.
  const Case cases[] = {
      {"damage", {{}}, {{{20, 20, 10, 10}}}, {{20, 30}}, {{1, 1, 2}}},
      {"nothing", {{}}, {}, {}, {}},
      {"a still cursor: nothing",
       {{.damage = {}, .drawn = Cursor({0, 0, 8, 8})}},
       {.damage = {}, .drawn = Cursor({0, 0, 8, 8})},
       {},
       {}},
      {"a moved cursor: both places",
       {{.damage = {}, .drawn = Cursor({0, 0, 8, 8})}},
       {.damage = {}, .drawn = Cursor({40, 30, 8, 8})},
       {{0, 8}, {30, 38}},
       {{0, 0, 1}, {1, 2, 3}, {2, 2, 3}}},
      {"another cursor image in place",
       {{.damage = {}, .drawn = Cursor({0, 0, 8, 8}, 1)}},
       {.damage = {}, .drawn = Cursor({0, 0, 8, 8}, 2)},
       {{0, 8}},
       {{0, 0, 1}}},
      {"a mask that stays: nothing",
       {{.damage = {}, .drawn = Mask({0, 0, 16, 16})}},
       {.damage = {}, .drawn = Mask({0, 0, 16, 16})},
       {},
       {}},
      {"a mask that goes",
       {{.damage = {}, .drawn = Mask({0, 0, 16, 16})}},
       {},
       {{0, 16}},
       {{0, 0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeTracker tracker = Replay(c.before);
    for (const Rect& r : c.made.damage) tracker.AddDamage(r);
    const ChangeTracker::Sample s = tracker.Commit(c.made.drawn);
    // Default numbering starts at 1, so the new sample follows the replayed ones.
    const uint64_t number = c.before.size() + 1;
    EXPECT_EQ(s.number, number);
    EXPECT_FALSE(s.changes.all);
    EXPECT_EQ(s.changes.rows, c.rows);
    EXPECT_EQ(s.changes.tiles, c.tiles);
    // The change numbers say the same: this sample's number exactly where it changed.
    ASSERT_TRUE(s.versions);
    EXPECT_EQ(s.versions->number, number);
    ASSERT_EQ(s.versions->rows.size(), size_t{kHeight});
    ASSERT_EQ(s.versions->tiles.size(), size_t{12});
    for (int32_t y = 0; y < kHeight; ++y) {
      bool changed = false;
      for (const RowSpan& r : c.rows) changed |= y >= r.begin && y < r.end;
      EXPECT_EQ(s.versions->rows[size_t(y)] == number, changed) << "row " << y;
    }
    for (int32_t i = 0; i < 12; ++i) {
      bool changed = false;
      for (const TileSpan& t : c.tiles)
        changed |= i / 4 == t.row && i % 4 >= t.begin && i % 4 < t.end;
      EXPECT_EQ(s.versions->tiles[size_t(i)] == number, changed) << "tile " << i;
    }
  }
}

// The first sample changes everything and carries the first number; the change numbers a
// sample carries stay as they were while later samples are made.
TEST(ChangeTrackerTest, NumbersStartWhereAskedAndWhatASampleCarriesNeverChanges) {
  ChangeTracker tracker(kWidth, kHeight, 41);
  ChangeTracker::Sample first = tracker.Commit({});
  EXPECT_EQ(first.number, 41u);
  EXPECT_TRUE(first.changes.all);
  EXPECT_EQ(first.versions->rows, std::vector<uint64_t>(kHeight, 41));
  EXPECT_EQ(first.versions->tiles, std::vector<uint64_t>(12, 41));

  tracker.AddDamage({0, 0, kWidth, kHeight});
  ChangeTracker::Sample second = tracker.Commit({});
  EXPECT_EQ(second.number, 42u);
  EXPECT_EQ(second.versions->rows, std::vector<uint64_t>(kHeight, 42));
  // The second commit rewrote every row, yet the first sample's array still reads 41, so committed
  // arrays are never written again.
  EXPECT_EQ(first.versions->rows, std::vector<uint64_t>(kHeight, 41));

  // Let go of, the arrays come back for a later sample: a steady stream allocates none.
  const uint64_t* memory = first.versions->rows.data();
  // The second sample still holds its arrays, so the first sample's released arrays are the ones
  // the third commit must reuse.
  first.versions.reset();
  tracker.AddAll();
  ChangeTracker::Sample third = tracker.Commit({});
  EXPECT_EQ(third.versions->rows.data(), memory);
  EXPECT_EQ(third.versions->rows, std::vector<uint64_t>(kHeight, 43));
}

}  // namespace
}  // namespace desktop
