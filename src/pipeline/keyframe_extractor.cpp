#include "pipeline/keyframe_extractor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "base/log.h"
#include "imaging/jpeg.h"
#include "pipeline/changed_pixels.h"

namespace pipeline {
namespace {

double nowSeconds() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return static_cast<double>(ms) / 1000;
}

// Whether one pixel's colour bytes differ by more than the threshold.
bool pixelChanged(const uint8_t* a, const uint8_t* b) {
  for (int c = 0; c < 3; ++c)
    if (std::abs(int{a[c]} - int{b[c]}) > kPixelDiffThreshold) return true;
  return false;
}

constexpr int kTile = 16;  // capture::Frame's tile side

size_t tileCount(int width, int height) {
  return size_t((width + kTile - 1) / kTile) * size_t((height + kTile - 1) / kTile);
}

}  // namespace

KeyframeExtractorConfig DefaultKeyframeConfig() { return {}; }

nlohmann::ordered_json ToJSON(const Keyframe& keyframe) {
  nlohmann::ordered_json j;
  j["frame_no"] = keyframe.FrameNo;
  j["timestamp"] = keyframe.Timestamp;
  j["change_ratio"] = keyframe.ChangeRatio;
  j["trigger_reason"] = keyframe.TriggerReason;
  if (!keyframe.Metadata.empty()) {
    nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
    for (const auto& [name, value] : keyframe.Metadata) metadata[name] = value;
    j["metadata"] = std::move(metadata);
  }
  return j;
}

KeyframeExtractor::Layout::Layout(int w, int h, int s, size_t n)
    : width(std::max(w, 0)), height(std::max(h, 0)), stride(size_t(width) * 4), size(n) {
  if (s > 0 && size_t(s) > stride) stride = size_t(s);
}

size_t KeyframeExtractor::Layout::rowPixels(int y) const {
  const size_t offset = size_t(y) * stride;
  if (offset >= size) return 0;
  return std::min(size_t(width), (size - offset + 1) / 4);
}

std::optional<Keyframe> KeyframeExtractor::ProcessFrame(std::span<const uint8_t> pixels, int width,
                                                        int height, int stride, int64_t frameNo,
                                                        double ts, RowChanges rows,
                                                        std::shared_ptr<const void> owner) {
  std::lock_guard lock(mu_);
  if (ts == 0) ts = nowSeconds();
  ++frameCount_;
  const Layout layout(width, height, stride, pixels.size());

  double ratio = 1;
  const char* reason = kReasonInitial;
  if (prev_) {
    const double elapsedMs = (ts - prevTime_) * 1000;
    if (elapsedMs < cfg_.MinIntervalMs) return std::nullopt;
    // Before the maximum interval only a ratio that makes a keyframe is ever seen, so the
    // count may stop once the pixels left cannot bring it there.
    const bool anyRatio = elapsedMs >= cfg_.MaxIntervalMs;
    auto measured = calcChangeRatio(pixels, layout, rows, !anyRatio);
    if (!measured) return std::nullopt;
    ratio = *measured;
    if (ratio >= cfg_.ChangeThreshold) {
      reason = kReasonThreshold;
    } else if (elapsedMs >= cfg_.MaxIntervalMs) {
      reason = kReasonMaxInterval;
    } else {
      return std::nullopt;
    }
  }
  keep(pixels, layout, rows, std::move(owner));
  prev_ = layout;
  prevRowsKnown_ = rows.Versions.size() == size_t(layout.height);
  prevTilesKnown_ = rows.Tiles.size() == tileCount(layout.width, layout.height);
  prevCaptureNo_ = prevRowsKnown_ || prevTilesKnown_ ? rows.FrameNo : 0;
  prevTime_ = ts;
  return createKeyframe(frameNo, ts, ratio, reason);
}

void KeyframeExtractor::keep(std::span<const uint8_t> pixels, const Layout& layout,
                             const RowChanges& rows, std::shared_ptr<const void> owner) {
  if (owner) {
    prevOwner_ = std::move(owner);
    prevData_ = pixels;
    prevPixels_ = {};
    return;
  }
  if (!prevOwner_ && (tilesKnown(rows, layout) || rowsKnown(rows, layout))) {
    // Only what changed since the last keyframe differs from its copy.
    forEachChanged(rows, layout, [&](int y, size_t x0, size_t x1) {
      const size_t offset = size_t(y) * layout.stride;
      const size_t begin = std::min(offset + 4 * x0, layout.size);
      const size_t end = std::min(offset + 4 * x1, layout.size);
      std::copy(pixels.begin() + std::ptrdiff_t(begin), pixels.begin() + std::ptrdiff_t(end),
                prevPixels_.begin() + std::ptrdiff_t(begin));
    });
  } else {
    prevPixels_.assign(pixels.begin(), pixels.end());
  }
  prevOwner_.reset();
  prevData_ = prevPixels_;
}

bool KeyframeExtractor::rowsKnown(const RowChanges& rows, const Layout& layout) const {
  return prev_ && layout == *prev_ && prevCaptureNo_ != 0 && prevRowsKnown_ &&
         rows.Versions.size() == size_t(layout.height) && rows.FrameNo >= prevCaptureNo_;
}

bool KeyframeExtractor::tilesKnown(const RowChanges& rows, const Layout& layout) const {
  return prev_ && layout == *prev_ && prevCaptureNo_ != 0 && prevTilesKnown_ &&
         rows.Tiles.size() == tileCount(layout.width, layout.height) &&
         rows.FrameNo >= prevCaptureNo_;
}

template <class F>
void KeyframeExtractor::forEachChanged(const RowChanges& rows, const Layout& layout, F&& f) const {
  const size_t width = size_t(layout.width);
  if (tilesKnown(rows, layout)) {
    // Runs of changed tiles in a tile row become one run of pixels per pixel row.
    const size_t across = (width + kTile - 1) / kTile;
    for (int top = 0; top < layout.height; top += kTile) {
      const uint64_t* tiles = rows.Tiles.data() + size_t(top / kTile) * across;
      const int bottom = std::min(top + kTile, layout.height);
      for (size_t tx = 0; tx < across;) {
        if (tiles[tx] <= prevCaptureNo_) {
          ++tx;
          continue;
        }
        const size_t first = tx;
        while (tx < across && tiles[tx] > prevCaptureNo_) ++tx;
        const size_t x1 = std::min(tx * kTile, width);
        for (int y = top; y < bottom; ++y) f(y, first * kTile, x1);
      }
    }
    return;
  }
  const bool known = rowsKnown(rows, layout);
  for (int y = 0; y < layout.height; ++y)
    if (!known || rows.Versions[size_t(y)] > prevCaptureNo_) f(y, size_t{0}, width);
}

std::optional<double> KeyframeExtractor::calcChangeRatio(std::span<const uint8_t> pixels,
                                                         const Layout& layout,
                                                         const RowChanges& rows,
                                                         bool onlyAbove) const {
  if (!prev_ || !(layout == *prev_)) return 1;
  const int64_t total = int64_t{layout.width} * layout.height;
  if (total == 0) return 0;
  const uint8_t* a = pixels.data();
  const uint8_t* b = prevData_.data();
  // The fewest changed pixels whose ratio reaches the threshold, and the pixels still to
  // compare: once the two cannot meet, the ratio is known to stay below it.
  int64_t needed = 0;
  int64_t left = 0;
  if (onlyAbove) {
    needed = fewestForThreshold(total);
    forEachChanged(rows, layout, [&](int, size_t x0, size_t x1) { left += int64_t(x1 - x0); });
  }
  int64_t changed = 0;
  bool below = false;
  forEachChanged(rows, layout, [&](int y, size_t x0, size_t x1) {
    if (below) return;
    const size_t present = layout.rowPixels(y);
    const size_t offset = size_t(y) * layout.stride;
    // A last pixel whose alpha byte lies past the end is compared on its own.
    const size_t whole = present == 0 ? 0 : std::min(present, (layout.size - offset) / 4);
    const size_t end = std::min(x1, whole);
    if (end > x0) changed += countChangedPixels(a + offset + 4 * x0, b + offset + 4 * x0, end - x0);
    if (present > whole && whole >= x0 && whole < x1)
      changed += pixelChanged(a + offset + 4 * whole, b + offset + 4 * whole);
    left -= int64_t(x1 - x0);
    below = onlyAbove && changed + left < needed;
  });
  if (below) return std::nullopt;
  return static_cast<double>(changed) / static_cast<double>(total);
}

int64_t KeyframeExtractor::fewestForThreshold(int64_t total) const {
  const double threshold = cfg_.ChangeThreshold;
  if (!(threshold > 0)) return 0;
  if (threshold > 1) return total + 1;
  const auto reaches = [&](int64_t n) {
    return static_cast<double>(n) / static_cast<double>(total) >= threshold;
  };
  // From the rounded product to where the ratio as the division gives it crosses.
  auto n = static_cast<int64_t>(std::ceil(threshold * static_cast<double>(total)));
  while (n > 0 && reaches(n - 1)) --n;
  while (n <= total && !reaches(n)) ++n;
  return n;
}

Keyframe KeyframeExtractor::createKeyframe(int64_t frameNo, double ts, double ratio,
                                           const char* reason) {
  ++keyframeCount_;
  Keyframe kf{
      .FrameNo = frameNo,
      .Timestamp = ts,
      .ChangeRatio = ratio,
      .TriggerReason = reason,
      .ThumbnailJPEG = createThumbnail(),
      .Metadata = {{"keyframe_id", keyframeCount_},
                   {"total_frames_seen", frameCount_},
                   {"width", prev_->width},
                   {"height", prev_->height}},
  };
  keyframes_.push_back(kf);
  while (keyframes_.size() > size_t(std::max(cfg_.MaxBufferSize, 0))) keyframes_.pop_front();
  base::Logf("[Keyframe] #{}: frame={} change={:.3f} reason={}", keyframeCount_, frameNo, ratio,
             reason);
  return kf;
}

// Nearest-neighbour sampling of the last keyframe into at most ThumbnailMax pixels a side;
// pixels the data does not reach stay black.
std::shared_ptr<const std::vector<uint8_t>> KeyframeExtractor::createThumbnail() {
  const Layout& l = *prev_;
  int64_t tw = l.width;
  int64_t th = l.height;
  if (tw > cfg_.ThumbnailMax || th > cfg_.ThumbnailMax) {
    const double scale = double(cfg_.ThumbnailMax) / double(std::max(tw, th));
    tw = std::max<int64_t>(int64_t(double(l.width) * scale), 1);
    th = std::max<int64_t>(int64_t(double(l.height) * scale), 1);
  }
  imaging::ImageView view{};  // empty when the keyframe has no pixels: the encoder says so
  if (tw > 0 && th > 0) {
    if (thumb_.Width != tw || thumb_.Height != th) thumb_ = imaging::Image(int(tw), int(th));
    std::fill(thumb_.Bytes().begin(), thumb_.Bytes().end(), 0);
    for (int64_t y = 0; y < th; ++y) {
      const int64_t sy = y * l.height / th;
      const size_t present = l.rowPixels(int(sy));
      const uint8_t* src = prevData_.data() + size_t(sy) * l.stride;
      uint8_t* dst = thumb_.Pixels.get() + size_t(y * tw) * 4;
      for (int64_t x = 0; x < tw; ++x) {
        const size_t sx = size_t(x * l.width / tw);
        if (sx >= present) break;
        std::copy_n(src + 4 * sx, 3, dst + 4 * x);
      }
    }
    view = thumb_.View();
  }
  auto jpeg = thumbEncoder_.Encode(view, cfg_.ThumbnailQ);
  if (!jpeg) {
    base::Logf("[Keyframe] thumbnail encode error: {}", jpeg.error().Text());
    return nullptr;
  }
  return std::make_shared<const std::vector<uint8_t>>(std::move(*jpeg));
}

std::vector<Keyframe> KeyframeExtractor::RecentKeyframes(int n) const {
  std::lock_guard lock(mu_);
  const size_t count = std::min(size_t(std::max(n, 0)), keyframes_.size());
  return {keyframes_.end() - std::ptrdiff_t(count), keyframes_.end()};
}

nlohmann::json KeyframeExtractor::Stats() const {
  std::lock_guard lock(mu_);
  return {
      {"total_frames", frameCount_},
      {"total_keyframes", keyframeCount_},
      {"capture_ratio",
       frameCount_ == 0 ? 0.0 : static_cast<double>(keyframeCount_) / double(frameCount_)},
      {"buffer_size", keyframes_.size()},
      {"threshold", cfg_.ChangeThreshold},
  };
}

std::shared_ptr<KeyframeExtractor> NewKeyframeExtractor(KeyframeExtractorConfig cfg) {
  return std::make_shared<KeyframeExtractor>(cfg);
}

}  // namespace pipeline
