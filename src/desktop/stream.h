#pragma once
// desktop::Stream: a capture stream of one display. It is built from a content filter
// and a configuration (desktop::Desktop::CreateStream), delivers samples to one output
// on the caller's serial queue, and answers start, stop and filter updates through
// completions that run on a thread of the desktop's own, never on the caller's.
//
//   auto stream = desktop::Get().CreateStream(filter, config);
//   stream->AddStreamOutput(OnSample, queue);
//   stream->StartCapture([&](base::Result<void> r) { ... });
//
// Destroying a stream stops it and waits until no sample is being produced. Thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"
#include "desktop/content.h"
#include "desktop/dispatch_queue.h"

namespace desktop {

// The four-character code 'BGRA': 4 bytes a pixel in blue, green, red, alpha order.
inline constexpr uint32_t kPixelFormatBGRA = 0x42475241;

// What a stream shows: one display, the windows of the included applications, without
// the excepted windows. An empty application list includes every application.
struct ContentFilter {
  uint32_t display_id = 0;
  std::vector<Application> included_applications{};
  std::vector<uint32_t> excepted_windows{};
};

struct StreamConfiguration {
  int32_t width = 0;  // pixels; 0 takes the display's pixel size
  int32_t height = 0;
  std::chrono::nanoseconds minimum_frame_interval{0};  // 0: as fast as the display changes
  uint32_t pixel_format = kPixelFormatBGRA;
  bool shows_cursor = true;
  int32_t queue_depth = 3;  // samples in flight at most; further ones are dropped
  // The number of the first sample; the samples after it count on by one. A consumer that
  // numbers samples itself starts the stream where its own count goes on, so that the
  // samples' change numbers are its own.
  uint64_t first_sample_number = 1;
};

// Rows [begin, end) of a sample.
struct RowSpan {
  int32_t begin = 0;
  int32_t end = 0;
  friend bool operator==(const RowSpan&, const RowSpan&) = default;
};

// The side of the square tiles in which a sample's changes are also given: one JPEG MCU
// at 4:2:0. Tiles are counted from the top-left corner; those on the right and bottom
// edges may be cut short by the picture.
inline constexpr int32_t kTileSize = 16;

// Tiles [begin, end) of tile row `row`.
struct TileSpan {
  int32_t row = 0;
  int32_t begin = 0;
  int32_t end = 0;
  friend bool operator==(const TileSpan&, const TileSpan&) = default;
};

// For each row of a sample and each of its tiles (row by row: (height + 15) / 16 rows of
// (width + 15) / 16), the number of the stream's sample that last changed it; `number` is
// this sample's own. A row or tile is unchanged since sample n when its number is at most n,
// so a reader that skipped samples still knows what differs from one it saw. Never changed
// once a sample carries it: holders share it.
struct SampleVersions {
  uint64_t number = 0;
  std::vector<uint64_t> rows;
  std::vector<uint64_t> tiles;
};

// One sample. Its pixels are valid while the handler runs, and for as long after as
// `owner` is held (when it is set): the stream never writes a buffer again while anyone
// holds it, so a holder may share the pixels instead of copying them.
struct PixelBuffer {
  int32_t width = 0;
  int32_t height = 0;
  size_t bytes_per_row = 0;
  const uint8_t* base_address = nullptr;
  uint32_t pixel_format = kPixelFormatBGRA;
  std::shared_ptr<const void> owner{};
  // Which rows may differ from the stream's previous sample; every row when
  // all_rows_changed is set (the first sample, a new filter, no damage information).
  bool all_rows_changed = true;
  std::vector<RowSpan> changed_rows{};
  // The same at the grain of tiles. Empty while rows changed: the producer does not know
  // the tiles, and every tile of a changed row counts as changed.
  std::vector<TileSpan> changed_tiles{};
  // The same as change numbers, when the stream keeps them; shared, like the pixels.
  std::shared_ptr<const SampleVersions> versions{};
};

using SampleHandler = std::function<void(const PixelBuffer&)>;
using Completion = std::function<void(base::Result<void>)>;

class Stream {
 public:
  virtual ~Stream() = default;

  // Attaches the one screen output; samples run `handler` on `queue`, one at a time.
  [[nodiscard]] virtual base::Result<void> AddStreamOutput(
      SampleHandler handler, std::shared_ptr<DispatchQueue> queue) = 0;
  virtual void StartCapture(Completion done) = 0;
  // Answers without error also when the stream is not running. A sample being made is not
  // waited for, and those queued whose handler has not begun are dropped.
  virtual void StopCapture(Completion done) = 0;
  virtual void UpdateContentFilter(ContentFilter filter, Completion done) = 0;
};

}  // namespace desktop
