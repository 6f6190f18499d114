#pragma once
// imaging::detail::Compressor: one libjpeg compressor kept for reuse, which encodes rows of
// a BGRX image as a baseline 4:2:0 JPEG with TurboJPEG's settings, optionally with a
// restart marker after every MCU row, into a buffer the caller keeps. Used by one thread at
// a time.
//
//   detail::Compressor c;
//   if (c.Encode(image, 0, image.Height, 50, true, out, length, error)) ...

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imaging/image.h"
#include "imaging/jpeg_entropy.h"

namespace imaging::detail {

// The largest side libjpeg takes.
inline constexpr int kMaxCompressDimension = 65500;

class Compressor {
 public:
  Compressor();
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // Rows [y0, y1) of the image as one JPEG (the fast DCT below quality 96). The JPEG is the
  // first `length` bytes of `out`, which only grows, so that its bytes are not cleared again
  // for every use. On failure `error` holds libjpeg's text.
  bool Encode(const ImageView& image, int y0, int y1, int quality, bool restarts,
              std::vector<uint8_t>& out, size_t& length, std::string& error);

  // The Huffman tables of the last Encode (the defaults: the same every time), for
  // component `ci` (0 Y, 1 Cb, 2 Cr).
  [[nodiscard]] MCUReader::Table DCTable(int ci) const;
  [[nodiscard]] MCUReader::Table ACTable(int ci) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The MCU reader of the default tables, taken from a compressor that has set them up.
[[nodiscard]] MCUReader DefaultMCUReader();

}  // namespace imaging::detail
