#pragma once
// pipeline::KeyframeExtractor reduces the frame stream to keyframes: the first frame,
// every frame whose pixels differ enough from the last keyframe, and one frame at least
// every MaxIntervalMs while the screen stays still. It keeps the last keyframe's pixels
// (held through the caller's owner of them when it gives one, else a private copy) and the
// newest MaxBufferSize records, each with a small JPEG thumbnail. Thread-safe: one lock
// guards all state; ProcessFrame is called by the pipeline worker, RecentKeyframes and
// Stats by HTTP handlers.
//
//   auto extractor = pipeline::NewKeyframeExtractor(pipeline::DefaultKeyframeConfig());
//   if (auto kf = extractor->ProcessFrame(pixels, 1920, 1080, 0, frameNo, ts)) ...

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "imaging/image.h"
#include "imaging/jpeg.h"

namespace pipeline {

struct KeyframeExtractorConfig {
  double ChangeThreshold = 0.05;  // share of changed pixels that makes a keyframe
  int MinIntervalMs = 500;        // after a keyframe, frames are not examined this long
  int MaxIntervalMs = 30000;      // after a keyframe, any frame becomes one from this on
  int MaxBufferSize = 1000;       // newest records kept
  int ThumbnailMax = 320;         // longest thumbnail side, pixels
  int ThumbnailQ = 60;            // thumbnail JPEG quality
};

[[nodiscard]] KeyframeExtractorConfig DefaultKeyframeConfig();

inline constexpr const char* kReasonInitial = "initial";
inline constexpr const char* kReasonThreshold = "threshold";
inline constexpr const char* kReasonMaxInterval = "max_interval";

struct Keyframe {
  int64_t FrameNo = 0;
  double Timestamp = 0;  // seconds since the Unix epoch
  double ChangeRatio = 0;
  std::string TriggerReason;
  // Shared, never changed, so that copying a record is cheap; null when encoding failed.
  std::shared_ptr<const std::vector<uint8_t>> ThumbnailJPEG;
  // "height", "keyframe_id", "total_frames_seen", "width".
  std::map<std::string, int64_t> Metadata;
};

// "frame_no", "timestamp", "change_ratio", "trigger_reason" and, when not empty,
// "metadata" (in name order); the thumbnail is never written.
[[nodiscard]] nlohmann::ordered_json ToJSON(const Keyframe& keyframe);

// What the capture road knows of a frame's rows and 16×16 tiles (capture::Frame's FrameNo,
// RowVersions and TileVersions): a row or tile whose version is at most the number of an
// earlier frame has that frame's bytes.
struct RowChanges {
  std::span<const uint64_t> Versions{};  // one a row; anything else: every row may differ
  uint64_t FrameNo = 0;
  // (height + 15) / 16 rows of (width + 15) / 16; anything else: use the rows.
  std::span<const uint64_t> Tiles{};
};

class KeyframeExtractor {
 public:
  explicit KeyframeExtractor(KeyframeExtractorConfig cfg) : cfg_(cfg) {}

  // Examines one frame of width × height pixels whose rows start `stride` bytes apart
  // (0: packed); `ts` is its time in seconds, 0 meaning now. Returns the new keyframe, or
  // nothing. Data shorter than the sizes promise is compared as far as it goes. With
  // `rows`, rows (or tiles) that did not change since the last keyframe are neither
  // compared nor copied: they count as unchanged. Without `owner` the pixels are only read
  // during the call; with it (what keeps them valid and unchanged while it is held), a
  // keyframe holds the owner instead of copying them.
  [[nodiscard]] std::optional<Keyframe> ProcessFrame(std::span<const uint8_t> pixels, int width,
                                                     int height, int stride, int64_t frameNo,
                                                     double ts, RowChanges rows = {},
                                                     std::shared_ptr<const void> owner = nullptr);

  // Copies of the newest min(n, kept) records, oldest first.
  [[nodiscard]] std::vector<Keyframe> RecentKeyframes(int n) const;

  // "buffer_size", "capture_ratio", "threshold", "total_frames", "total_keyframes".
  [[nodiscard]] nlohmann::json Stats() const;

 private:
  // Where the pixels of one frame lie in its data.
  struct Layout {
    int width = 0;  // negative sizes read as 0
    int height = 0;
    size_t stride = 0;  // below width × 4 (0 among them) reads as packed
    size_t size = 0;    // bytes of data given
    Layout(int w, int h, int s, size_t n);
    friend bool operator==(const Layout&, const Layout&) = default;
    // How many pixels of row y have their three colour bytes inside the data.
    [[nodiscard]] size_t rowPixels(int y) const;
  };

  // The share of changed pixels; with `onlyAbove`, nothing once it is sure to stay below the
  // threshold.
  std::optional<double> calcChangeRatio(std::span<const uint8_t> pixels, const Layout& layout,
                                        const RowChanges& rows, bool onlyAbove) const;
  // The fewest changed pixels of `total` whose ratio reaches the threshold (total + 1: none).
  int64_t fewestForThreshold(int64_t total) const;
  // Calls f(y, x0, x1) for each run of pixels [x0, x1) of row y that may differ from the
  // last keyframe in a frame of the keyframe's layout: the changed tiles, else the changed
  // rows, else every row.
  template <class F>
  void forEachChanged(const RowChanges& rows, const Layout& layout, F&& f) const;
  // Whether `rows` tells which rows kept the last keyframe's bytes.
  bool rowsKnown(const RowChanges& rows, const Layout& layout) const;
  // Whether `rows` tells which tiles kept the last keyframe's bytes.
  bool tilesKnown(const RowChanges& rows, const Layout& layout) const;
  // Makes `pixels` (in `layout`) the last keyframe's data: held through `owner`, else
  // copied, only what changed when the copy holds the last keyframe and `rows` tells.
  void keep(std::span<const uint8_t> pixels, const Layout& layout, const RowChanges& rows,
            std::shared_ptr<const void> owner);
  Keyframe createKeyframe(int64_t frameNo, double ts, double ratio, const char* reason);
  std::shared_ptr<const std::vector<uint8_t>> createThumbnail();

  const KeyframeExtractorConfig cfg_;
  mutable std::mutex mu_;
  // The last keyframe's data in its layout, so that a frame in the same layout is compared
  // byte for byte at the same offsets (row padding is never read): the caller's bytes held
  // through prevOwner_, or, without one, the copy in prevPixels_ (which is then emptied, so
  // that a later copy is made whole).
  std::span<const uint8_t> prevData_;
  std::shared_ptr<const void> prevOwner_;
  std::vector<uint8_t> prevPixels_;
  std::optional<Layout> prev_;   // absent before the first frame
  uint64_t prevCaptureNo_ = 0;   // the last keyframe's RowChanges::FrameNo; 0: not known
  bool prevRowsKnown_ = false;   // the last keyframe came with row numbers
  bool prevTilesKnown_ = false;  // ... with tile numbers
  double prevTime_ = 0;
  std::deque<Keyframe> keyframes_;  // oldest first
  int64_t frameCount_ = 0;
  int64_t keyframeCount_ = 0;
  // Kept from one thumbnail to the next: the encoder and the sampled picture.
  imaging::JPEGEncoder thumbEncoder_;
  imaging::Image thumb_;
};

[[nodiscard]] std::shared_ptr<KeyframeExtractor> NewKeyframeExtractor(KeyframeExtractorConfig cfg);

}  // namespace pipeline
