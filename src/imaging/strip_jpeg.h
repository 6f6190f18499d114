#pragma once
// JPEG of a stream's frames in horizontal strips, so that a frame costs what changed in it.
//
// imaging::StripJPEGEncoder encodes each frame as strips of one MCU row (16 pixel rows at
// 4:2:0) with a restart marker between strips. A strip whose rows did not change since the
// encoder's last frame reuses that frame's entropy-coded bytes; changed strips are encoded
// anew with libjpeg on their own rows (same tables and settings), several at once on a
// small pool of threads when many changed. The assembled JPEG is byte for byte what
// encodeJPEGWithRestarts gives for the whole frame. Not thread-safe: one Encode at a time.
//
//   imaging::StripJPEGEncoder encoder(50);
//   auto jpeg = encoder.Encode(view, frame.RowVersions);   // rows unchanged: bytes reused

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "imaging/image.h"

namespace imaging {

// The height of one strip: an MCU row at 4:2:0.
inline constexpr int kStripRows = 16;

// A baseline 4:2:0 JPEG of the image at `quality` (taken into 1..100) with the settings of
// encodeJPEG and, when `restartEveryRow` is set, a restart marker after every MCU row.
// Errors read "JPEG encode: " and the encoder's text.
[[nodiscard]] base::Result<std::vector<uint8_t>> encodeJPEGWithRestarts(
    const ImageView& image, int quality, bool restartEveryRow = true);

class StripJPEGEncoder {
 public:
  // `threads`: extra threads for changed strips, besides the caller's (0: none).
  explicit StripJPEGEncoder(int quality, int threads = 3);
  ~StripJPEGEncoder();
  StripJPEGEncoder(const StripJPEGEncoder&) = delete;
  StripJPEGEncoder& operator=(const StripJPEGEncoder&) = delete;

  // The image as one JPEG. `rowVersions` holds, for each row, a number that grows whenever
  // the row changes (a frame's RowVersions); a strip is encoded anew when one of its
  // numbers differs from the last frame's. Empty, or not one per row: every strip is new.
  // A size different from the last frame's encodes every strip anew too.
  [[nodiscard]] base::Result<std::vector<uint8_t>> Encode(const ImageView& image,
                                                          std::span<const uint64_t> rowVersions);
  // The same JPEG written where `place(size)` says, `size` bytes from there, so that a
  // caller can put it straight into a message of its own.
  [[nodiscard]] base::Result<void> EncodeTo(const ImageView& image,
                                            std::span<const uint64_t> rowVersions,
                                            const std::function<uint8_t*(size_t size)>& place);

  // Strips encoded anew since construction (reused ones are not counted).
  [[nodiscard]] uint64_t StripsEncoded() const { return stripsEncoded_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  uint64_t stripsEncoded_ = 0;
};

}  // namespace imaging
