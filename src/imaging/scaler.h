#pragma once
// imaging::Scaler: JPEG images of frames for vision models (fitted inside a maximum side,
// lower quality) and for display (full size, higher quality), and the refitting of JPEGs
// already made. Built once per process by NewScaler from the environment and shared by
// reference; it has no mutable state, so every operation is safe on any thread.
//
//   imaging::Scaler scaler = imaging::NewScaler();
//   base::Result<std::vector<uint8_t>> jpeg = scaler.ForVLM(*frame);

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "capture/frame.h"
#include "imaging/image.h"

namespace imaging {

inline constexpr int64_t kDefaultVLMMaxDim = 1024;
inline constexpr int kDefaultVLMQuality = 50;
inline constexpr int kDefaultDisplayQuality = 80;

struct Size {
  int Width = 0;
  int Height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The size of a width × height picture fitted inside maxDim × maxDim: unchanged when it
// fits, else the longer side becomes maxDim and the other shrinks in proportion, the
// integer product formed first and the remainder dropped (2880 × 1800 -> 1024 × 640),
// but never below one pixel.
[[nodiscard]] Size FitInside(int width, int height, int64_t maxDim);

class Scaler {
 public:
  Scaler(int64_t vlmMaxDim, int vlmQuality, int displayQuality)
      : vlmMaxDim_(vlmMaxDim), vlmQuality_(vlmQuality), displayQuality_(displayQuality) {}

  int64_t VLMMaxDim() const { return vlmMaxDim_; }
  int VLMQuality() const { return vlmQuality_; }
  int DisplayQuality() const { return displayQuality_; }

  // The frame fitted inside VLMMaxDim, at VLMQuality; logs the reduction when it shrank.
  [[nodiscard]] base::Result<std::vector<uint8_t>> ForVLM(const capture::Frame& frame) const;
  // The frame at full size, at DisplayQuality.
  [[nodiscard]] base::Result<std::vector<uint8_t>> ForDisplay(const capture::Frame& frame) const;
  // A JPEG decoded, fitted inside VLMMaxDim and encoded again at VLMQuality (also when
  // it already fitted). Errors read "decode JPEG for scaling: " and the decoder's text.
  [[nodiscard]] base::Result<std::vector<uint8_t>> ScaleJPEG(std::span<const uint8_t> jpeg) const;

 private:
  // The image fitted inside VLMMaxDim; absent when it already fits.
  std::optional<Image> downscale(const ImageView& image) const;

  int64_t vlmMaxDim_;
  int vlmQuality_;
  int displayQuality_;
};

// The defaults (1024, 50, 80) overridden by VLM_IMAGE_MAX_DIM (above 0), VLM_IMAGE_QUALITY
// and DISPLAY_IMAGE_QUALITY (1..100) where they are set to a plain base-10 integer in
// range; anything else is ignored without a word. Logs the values in effect.
[[nodiscard]] Scaler NewScaler();

}  // namespace imaging
