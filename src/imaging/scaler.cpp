/*
 * Turns frames and existing JPEGs into JPEG bytes. FrameView gives a view of a frame, downscale
 * fits it inside vlmMaxDim_ through FitInside and ResampleCatmullRom, and encodeJPEG encodes the
 * result at the VLM or display quality. NewScaler reads the environment once and logs the settings
 * it chose.
 */
#include "imaging/scaler.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/log.h"
#include "base/text.h"
#include "imaging/jpeg.h"
#include "imaging/resample.h"

namespace imaging {
namespace {

// A base-10 integer with an optional sign and nothing around it ("+800", "-5"; not
// " 800" or "8e2"); absent when the variable is unset, empty or not such a number.
std::optional<int64_t> envInteger(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view s(raw);
  // from_chars takes a leading '-' but not a '+'.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    // Without this check, "+-5" would parse as -5 once the '+' is gone, and "+" alone would reach
    // from_chars empty.
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Trailing text such as "800px" is rejected, and so is a value outside int64_t, which sets ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::string percent(double v) {
  char buf[64];
  // %.0f rounds to a whole number with no decimal point.
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

}  // namespace

Size FitInside(int width, int height, int64_t maxDim) {
  // A maxDim of zero or below acts as 1.
  maxDim = std::max<int64_t>(maxDim, 1);
  if (width <= maxDim && height <= maxDim) return {width, height};
  // A square picture takes the other branch, and both sides become maxDim.
  if (height > width) {
    // The product is formed in 64 bits, so it cannot overflow int. Example: 1800 × 2880 with
    // maxDim 1024 gives 1800 × 1024 / 2880 = 640.
    return {static_cast<int>(std::max<int64_t>(1, int64_t{width} * maxDim / height)),
            static_cast<int>(maxDim)};
  }
  return {static_cast<int>(maxDim),
          static_cast<int>(std::max<int64_t>(1, int64_t{height} * maxDim / width))};
}

std::optional<Image> Scaler::downscale(const ImageView& image) const {
  const Size fitted = FitInside(image.Width, image.Height, vlmMaxDim_);
  // The same size means nothing to shrink, so the caller encodes the original pixels.
  if (fitted == Size{image.Width, image.Height}) return std::nullopt;
  return ResampleCatmullRom(image, fitted.Width, fitted.Height);
}

base::Result<std::vector<uint8_t>> Scaler::ForVLM(const capture::Frame& frame) const {
  auto view = FrameView(frame);
  if (!view) return base::Fail(view.error());
  const std::optional<Image> small = downscale(*view);
  // The view borrows small's pixels, which stay alive until this call returns.
  auto jpeg = encodeJPEG(small ? small->View() : *view, vlmQuality_);
  if (!jpeg) return jpeg;
  if (small) {
    // The baseline is 4 bytes per pixel, so 2880 × 1800 counts as 20,736,000 bytes.
    const int64_t raw = int64_t{frame.Width} * frame.Height * 4;
    base::Logf("[ImageScaler] VLM: {}x{} → {}x{}, {} → {} ({}% reduction)", frame.Width,
               frame.Height, small->Width, small->Height, base::HumanSize(raw),
               base::HumanSize(static_cast<int64_t>(jpeg->size())),
               percent((1 - double(jpeg->size()) / double(raw)) * 100));
  }
  return jpeg;
}

base::Result<std::vector<uint8_t>> Scaler::ForDisplay(const capture::Frame& frame) const {
  auto view = FrameView(frame);
  if (!view) return base::Fail(view.error());
  return encodeJPEG(*view, displayQuality_);
}

base::Result<std::vector<uint8_t>> Scaler::ScaleJPEG(std::span<const uint8_t> jpeg) const {
  auto decoded = decodeJPEG(jpeg);
  if (!decoded) return base::Fail(base::Wrap("decode JPEG for scaling: ", decoded.error()));
  const std::optional<Image> small = downscale(decoded->View());
  // The image is encoded again even when it already fits, so the output always has vlmQuality_.
  return encodeJPEG(small ? small->View() : decoded->View(), vlmQuality_);
}

Scaler NewScaler() {
  int64_t maxDim = kDefaultVLMMaxDim;
  int quality = kDefaultVLMQuality;
  int displayQuality = kDefaultDisplayQuality;
  if (auto v = envInteger("VLM_IMAGE_MAX_DIM"); v && *v > 0) maxDim = *v;
  // The range check keeps the narrowing to int exact.
  if (auto v = envInteger("VLM_IMAGE_QUALITY"); v && *v >= 1 && *v <= 100) quality = int(*v);
  if (auto v = envInteger("DISPLAY_IMAGE_QUALITY"); v && *v >= 1 && *v <= 100) {
    displayQuality = int(*v);
  }
  base::Logf("[ImageScaler] VLM: maxDim={} quality={} | Display: quality={}", maxDim, quality,
             displayQuality);
  return Scaler(maxDim, quality, displayQuality);
}

}  // namespace imaging
