#pragma once
// desktop::ChangeTracker: the bookkeeping of a stream whose pixels are grabbed into pooled
// buffers and drawn over (masks of excepted windows, the cursor): damage comes in as
// rectangles; for each sample it says which rows and columns a buffer must have grabbed
// afresh, given the sample that buffer holds, and once the sample is made, what changed
// since the one before, as spans and as change numbers. It knows nothing of X, so tests
// drive it alone. Used by one thread; the versions it hands out may be let go of anywhere.
//
//   desktop::ChangeTracker tracker(width, height, first_number);
//   tracker.AddDamage(rect);
//   auto rows = tracker.RowsToGrab(buffer->content, overlays);
//   ... grab rows, each band's tracker.ColumnsToGrab(buffer->content, overlays, band) ...
//   desktop::ChangeTracker::Sample made = tracker.Commit(overlays);
//   buffer->content = made.number;

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "desktop/damage_grid.h"
#include "desktop/geometry.h"
#include "desktop/stream.h"
#include "desktop/version_book.h"

namespace desktop {

// Pixel columns [begin, end).
struct ColumnSpan {
  int32_t begin = 0;
  int32_t end = 0;
  friend bool operator==(const ColumnSpan&, const ColumnSpan&) = default;
};

class ChangeTracker {
 public:
  // What a sample draws over the grabbed pixels, in pixels of the picture.
  struct Overlays {
    std::vector<Rect> masks;
    std::optional<Rect> cursor;
    unsigned long cursor_serial = 0;  // another cursor image at the same place changes it
  };

  // What one sample changed, and the change numbers as of it.
  struct Sample {
    uint64_t number = 0;
    DamageGrid::Changes changes;
    std::shared_ptr<const SampleVersions> versions;
  };

  // For pictures of `width` × `height`; the first sample is numbered `first_number` and
  // changes everything.
  ChangeTracker(int32_t width, int32_t height, uint64_t first_number = 1);

  int32_t Width() const { return pending_.Width(); }
  int32_t Height() const { return pending_.Height(); }

  // Damage since the last sample, in pixels of the picture.
  void AddDamage(const Rect& r) { pending_.Add(r); }
  // Everything changed (a new filter, no damage information).
  void AddAll() { pending_.AddAll(); }

  // The rows a buffer that holds sample `content` (0: none) must have grabbed for a sample
  // that draws `now`: damaged since then, and where this sample or the last one draws (the
  // cursor is blended over what lies beneath, so that must be fresh). In order, apart.
  [[nodiscard]] std::vector<RowSpan> RowsToGrab(uint64_t content, const Overlays& now) const;
  // Of `band`, the columns to grab: tiles changed since `content`, and the columns of the
  // overlays that cross the band. Empty (begin ≥ end) when none.
  [[nodiscard]] ColumnSpan ColumnsToGrab(uint64_t content, const Overlays& now, RowSpan band) const;

  // The sample drawing `drawn` is made (its grab succeeded): what changed since the last
  // one, damage and the overlays that moved or changed, both where they were and where they
  // are. Where any overlay is drawn, a buffer holds its own drawing, so a buffer that holds
  // an earlier sample grabs those rows and tiles afresh; they do not count as changed.
  [[nodiscard]] Sample Commit(Overlays drawn);

  // What the last sample drew.
  const Overlays& Drawn() const { return drawn_; }

 private:
  bool Due(uint64_t content, int32_t y, const std::vector<uint8_t>& overlaid) const;

  DamageGrid pending_;  // changed since the last sample
  VersionBook book_;    // what changed, as the samples say
  // Per row and tile, the last sample that drew an overlay there or over the one before.
  VersionBook overlaid_;
  Overlays drawn_;  // by the last sample
  uint64_t next_;
  mutable std::vector<uint8_t> overlaid_rows_;  // scratch of RowsToGrab
};

}  // namespace desktop
