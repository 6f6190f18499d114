#include "desktop/change_tracker.h"

#include <algorithm>
#include <utility>

namespace desktop {
namespace {

// Each mask, then the cursor.
template <typename F>
void ForEachRect(const ChangeTracker::Overlays& o, F f) {
  for (const Rect& r : o.masks) f(r);
  if (o.cursor) f(*o.cursor);
}

}  // namespace

ChangeTracker::ChangeTracker(int32_t width, int32_t height, uint64_t first_number)
    : pending_(width, height), next_(first_number) {
  book_.Reset(pending_.Width(), pending_.Height());
  overlaid_.Reset(pending_.Width(), pending_.Height());
  pending_.AddAll();
}

bool ChangeTracker::Due(uint64_t content, int32_t y, const std::vector<uint8_t>& overlaid) const {
  return pending_.All() || pending_.RowMarked(y) || overlaid[static_cast<size_t>(y)] ||
         book_.Row(y) > content || overlaid_.Row(y) > content;
}

std::vector<RowSpan> ChangeTracker::RowsToGrab(uint64_t content, const Overlays& now) const {
  const int32_t h = Height();
  std::vector<uint8_t>& overlaid = overlaid_rows_;
  overlaid.assign(static_cast<size_t>(h), 0);
  auto mark = [&](const Rect& r) {
    auto [y0, y1] = PixelSpan(r.y, r.y + r.height, h);
    std::fill(overlaid.begin() + y0, overlaid.begin() + y1, 1);
  };
  ForEachRect(drawn_, mark);
  ForEachRect(now, mark);
  std::vector<RowSpan> runs;
  for (int32_t y = 0; y < h;) {
    if (!Due(content, y, overlaid)) {
      ++y;
      continue;
    }
    int32_t end = y + 1;
    while (end < h && Due(content, end, overlaid)) ++end;
    runs.push_back({y, end});
    y = end;
  }
  return runs;
}

ColumnSpan ChangeTracker::ColumnsToGrab(uint64_t content, const Overlays& now, RowSpan band) const {
  const int32_t w = Width(), h = Height();
  if (pending_.All()) return {0, w};
  int32_t x0 = w, x1 = 0;
  auto widen = [&](const Rect& r) {
    auto [y0, y1] = PixelSpan(r.y, r.y + r.height, h);
    if (y1 <= band.begin || y0 >= band.end) return;
    auto [c0, c1] = PixelSpan(r.x, r.x + r.width, w);
    if (c0 < c1) x0 = std::min(x0, c0), x1 = std::max(x1, c1);
  };
  ForEachRect(drawn_, widen);
  ForEachRect(now, widen);
  const int32_t from = std::clamp(band.begin, 0, h), to = std::clamp(band.end, from, h);
  if (from >= to) return {x0, x1};
  for (int32_t ty = from / kTileSize; ty <= (to - 1) / kTileSize; ++ty)
    for (int32_t tx = 0; tx < pending_.TilesX(); ++tx)
      if (book_.Tile(tx, ty) > content || overlaid_.Tile(tx, ty) > content ||
          pending_.TileMarked(tx, ty)) {
        x0 = std::min(x0, tx * kTileSize);
        x1 = std::max(x1, std::min(w, (tx + 1) * kTileSize));
      }
  return {x0, x1};
}

ChangeTracker::Sample ChangeTracker::Commit(Overlays drawn) {
  // What we draw ourselves changes pixels that no damage is reported for. Where an overlay
  // moved or changed, both its places changed; one that stayed as it was changed nothing.
  auto missing_from = [](const std::vector<Rect>& from, const Rect& r) {
    return std::find(from.begin(), from.end(), r) == from.end();
  };
  for (const Rect& r : drawn_.masks)
    if (missing_from(drawn.masks, r)) pending_.Add(r);
  for (const Rect& r : drawn.masks)
    if (missing_from(drawn_.masks, r)) pending_.Add(r);
  if (drawn_.cursor != drawn.cursor || drawn_.cursor_serial != drawn.cursor_serial) {
    if (drawn_.cursor) pending_.Add(*drawn_.cursor);
    if (drawn.cursor) pending_.Add(*drawn.cursor);
  }
  Sample made{.number = next_++, .changes = pending_.Take(), .versions = nullptr};
  book_.Mark(made.number, made.changes);
  if (!made.changes.all)
    for (const Overlays* o : {&drawn_, &drawn})
      ForEachRect(*o, [&](const Rect& r) { overlaid_.MarkRect(made.number, r); });
  drawn_ = std::move(drawn);
  made.versions = book_.Snapshot(made.number);
  return made;
}

}  // namespace desktop
