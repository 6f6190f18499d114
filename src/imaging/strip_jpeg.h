#pragma once
// JPEG of a stream's frames in horizontal strips, so that a frame costs what changed in it.
//
// imaging::StripJPEGEncoder encodes each frame as strips of one MCU row (16 pixel rows at
// 4:2:0) with a restart marker between strips, and pays for the 16×16 MCUs that changed
// since its last frame:
// - a strip without a change reuses its entropy-coded bytes;
// - a strip with a few changed MCUs keeps its bits around them: libjpeg encodes only the
//   changed MCU columns, from one MCU before them (so that their DC differences are those
//   of the whole frame) to the one after each run (whose DC difference follows from the
//   run), and those bits are spliced in, the kept ones after them shifted into place;
// - a strip with most of its MCUs changed is encoded whole by libjpeg.
// Changed strips are spread over a small pool of threads when there is enough work. The
// assembled JPEG is byte for byte what encodeJPEGWithRestarts gives for the whole frame.
// Not thread-safe: one Encode at a time.
//
//   imaging::StripJPEGEncoder encoder(50);
//   auto jpeg = encoder.EncodeTiles(view, frame.TileVersions);  // unchanged MCUs: reused

#include <cstdint>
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

// One stream JPEG as the pieces that make it up, in order: the headers, then each strip's
// entropy-coded bytes with the marker after it (RSTn, or EOI after the last). The pieces
// are the encoder's own strips, shared: a strip that changes later gets a new buffer, so
// pieces never change while they are held, and a frame's JPEG is not copied to be sent.
struct JPEGPieces {
  std::vector<std::shared_ptr<const std::vector<uint8_t>>> Parts;
  size_t Size = 0;  // of all parts together

  // The parts joined: the JPEG's bytes.
  [[nodiscard]] std::vector<uint8_t> Joined() const;
  // The same into `out`, replacing what it held; its memory is kept, so a reused buffer
  // takes no fresh pages.
  void JoinTo(std::vector<uint8_t>& out) const;
};

class StripJPEGEncoder {
 public:
  // `threads`: extra threads for changed strips, besides the caller's (0: none).
  explicit StripJPEGEncoder(int quality, int threads = 3);
  ~StripJPEGEncoder();
  StripJPEGEncoder(const StripJPEGEncoder&) = delete;
  StripJPEGEncoder& operator=(const StripJPEGEncoder&) = delete;

  // The image as one JPEG. `tileVersions` holds, for each 16×16 tile (MCU) row by row,
  // a number that grows whenever the tile changes (a frame's TileVersions); an MCU is coded
  // anew when its number differs from the last frame's. Not one per tile, or a number
  // lower than the last frame's (another numbering), or a size different from the last
  // frame's: every MCU is new.
  [[nodiscard]] base::Result<std::vector<uint8_t>> EncodeTiles(
      const ImageView& image, std::span<const uint64_t> tileVersions);
  // The same JPEG as its pieces.
  [[nodiscard]] base::Result<JPEGPieces> EncodeTilesPieces(const ImageView& image,
                                                           std::span<const uint64_t> tileVersions);
  // The same with a number for each row (a frame's RowVersions): a tile's number is the
  // greatest of its rows'. Empty, or not one per row: every MCU is new.
  [[nodiscard]] base::Result<std::vector<uint8_t>> Encode(const ImageView& image,
                                                          std::span<const uint64_t> rowVersions);
  [[nodiscard]] base::Result<JPEGPieces> EncodePieces(const ImageView& image,
                                                      std::span<const uint64_t> rowVersions);

  // Strips encoded anew since construction (reused ones are not counted).
  [[nodiscard]] uint64_t StripsEncoded() const { return stripsEncoded_; }
  // MCUs spliced in anew since construction (those of strips that libjpeg encoded whole,
  // and the MCU before each run that is encoded only for its DC values, are not counted).
  [[nodiscard]] uint64_t MCUsCoded() const { return mcusCoded_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  uint64_t stripsEncoded_ = 0;
  uint64_t mcusCoded_ = 0;
};

}  // namespace imaging
