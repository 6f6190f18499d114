#pragma once
// JPEG encoding and decoding over TurboJPEG. Plain functions, thread-safe (each call
// has its own TurboJPEG handle), and JPEGEncoder for a caller that encodes again and again.
//
//   base::Result<std::vector<uint8_t>> jpeg = imaging::encodeJPEG(*view, 80);
//   base::Result<imaging::Image> image = imaging::decodeJPEG(jpeg.value());

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "imaging/image.h"

namespace imaging {

// The largest picture decodeJPEG accepts, in pixels: 8192 × 4096, room for an 8K screen
// (128 MiB of pixels), so that a small file cannot make it allocate far more.
inline constexpr int64_t kMaxDecodePixels = int64_t{1} << 25;
// What all pictures decoded by decodeJPEG and not yet freed may hold together (four at
// the bound above), so that many requests at once cannot add up to gigabytes either.
inline constexpr int64_t kMaxDecodedBytes = int64_t{512} << 20;

// A baseline JPEG (4:2:0) of the image at `quality` (taken into 1..100), read straight from
// its rows;
// the fourth byte of each pixel is not looked at. The output buffer is allocated once, at
// the worst-case size the encoder can need. Errors read "JPEG encode: " and the encoder's
// text.
[[nodiscard]] base::Result<std::vector<uint8_t>> encodeJPEG(const ImageView& image, int quality);

// The JPEG of encodeJPEG, byte for byte, from one libjpeg compressor kept with its working
// memory and its output buffer from one encoding to the next, so that an encoding allocates
// only the bytes it returns. Errors read "JPEG encode: " and the encoder's text. Used by one
// thread at a time.
class JPEGEncoder {
 public:
  JPEGEncoder();
  ~JPEGEncoder();
  JPEGEncoder(const JPEGEncoder&) = delete;
  JPEGEncoder& operator=(const JPEGEncoder&) = delete;

  [[nodiscard]] base::Result<std::vector<uint8_t>> Encode(const ImageView& image, int quality);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The JPEG's pixels as a packed image with opaque alpha. Strict: a truncated or damaged
// stream is an error, not a partly grey picture. The error is the decoder's own text, or
// "image too large: WxH" past kMaxDecodePixels, or "too many images being decoded" when
// the image would pass kMaxDecodedBytes; both are checked before anything is allocated.
[[nodiscard]] base::Result<Image> decodeJPEG(std::span<const uint8_t> jpeg);

// The width and height the JPEG's header declares, without decoding the picture; the same
// checks and errors as decodeJPEG up to that point.
[[nodiscard]] base::Result<std::pair<int, int>> decodeJPEGSize(std::span<const uint8_t> jpeg);

}  // namespace imaging
