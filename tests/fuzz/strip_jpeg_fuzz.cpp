// The strip JPEG encoder against the whole-frame encoding. The input is a small picture
// and the changes made to it, frame after frame: the encoder sees the first frame whole,
// then only the version numbers of what changed, and each JPEG it assembles must be byte
// for byte the whole-frame encoding of the same pixels at the same quality.
//
// Input: width (2 bytes), height, quality, flags, seed; then changes of 6 bytes each
// (what, x, y, width, height, value), a frame encoded after each change whose `what` has
// its low bit set, and after the last.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "imaging/strip_jpeg.h"

namespace {

constexpr int kMaxWidth = 200, kMaxHeight = 80, kMaxFrames = 24, kTile = 16;

struct Rng {
  uint32_t s;
  uint8_t Next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return static_cast<uint8_t>(s >> 7);
  }
};

// A picture with its rows' and tiles' version numbers, kept as a capturer keeps them.
struct Scene {
  int width, height, stride;
  std::vector<uint8_t> pixels;
  std::vector<uint64_t> rows, tiles;
  uint64_t version = 1;

  Scene(int w, int h, int padding)
      : width(w),
        height(h),
        stride((w + padding) * 4),
        pixels(size_t(stride) * h),
        rows(h, 1),
        tiles(size_t((w + kTile - 1) / kTile) * ((h + kTile - 1) / kTile), 1) {}

  imaging::ImageView View() const { return {width, height, stride, pixels.data()}; }

  // Marks the rectangle changed in the numbers (its pixels may or may not be).
  void Touch(int x0, int y0, int x1, int y1) {
    const int columns = (width + kTile - 1) / kTile;
    for (int y = y0; y < y1; ++y) rows[y] = version;
    for (int ty = y0 / kTile; ty <= (y1 - 1) / kTile; ++ty)
      for (int tx = x0 / kTile; tx <= (x1 - 1) / kTile; ++tx)
        tiles[size_t(ty) * columns + tx] = version;
  }

  // The bytes past each row's last pixel: the encoder must never read them.
  void Scribble(Rng& rng) {
    for (int y = 0; y < height; ++y)
      for (int x = width * 4; x < stride; ++x) pixels[size_t(y) * stride + x] = rng.Next();
  }
};

// Paints the rectangle: a flat colour, noise, a gradient or a change of what is there.
void Paint(Scene& scene, uint8_t kind, int x0, int y0, int x1, int y1, uint8_t value, Rng& rng) {
  for (int y = y0; y < y1; ++y) {
    uint8_t* row = scene.pixels.data() + size_t(y) * scene.stride;
    for (int x = x0; x < x1; ++x) {
      uint8_t* p = row + x * 4;
      switch (kind) {
        case 0:
          p[0] = value, p[1] = uint8_t(value * 3), p[2] = uint8_t(~value);
          break;
        case 1:
          p[0] = rng.Next(), p[1] = rng.Next(), p[2] = rng.Next();
          break;
        case 2:
          p[0] = uint8_t(x * 4 + value), p[1] = uint8_t(y * 3), p[2] = uint8_t(x + y);
          break;
        default:
          p[0] = uint8_t(p[0] + value), p[1] = uint8_t(p[1] ^ value), p[2] = uint8_t(p[2] - p[0]);
          break;
      }
      p[3] = 255;
    }
  }
}

[[noreturn]] void Fail(const char* what, int frame) {
  std::fprintf(stderr, "strip_jpeg_fuzz: frame %d: %s\n", frame, what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const int width = 1 + (data[0] | data[1] << 8) % kMaxWidth;
  const int height = 1 + data[2] % kMaxHeight;
  const int quality = 1 + data[3] % 100;
  const uint8_t flags = data[4];
  const bool byRows = flags & 1, pieces = flags & 2;
  const int threads = (flags >> 2) & 3, padding = (flags >> 4) & 3;
  Rng rng{0x9e3779b9u ^ data[5]};
  std::span<const uint8_t> changes(data + 6, size - 6);

  Scene scene(width, height, padding);
  Paint(scene, flags >> 6, 0, 0, width, height, data[5], rng);
  imaging::StripJPEGEncoder encoder(quality, threads);

  int frame = 0;
  const auto encode = [&] {
    scene.Scribble(rng);
    auto result = [&]() -> base::Result<std::vector<uint8_t>> {
      if (!pieces)
        return byRows ? encoder.Encode(scene.View(), scene.rows)
                      : encoder.EncodeTiles(scene.View(), scene.tiles);
      auto parts = byRows ? encoder.EncodePieces(scene.View(), scene.rows)
                          : encoder.EncodeTilesPieces(scene.View(), scene.tiles);
      if (!parts) return std::unexpected(parts.error());
      std::vector<uint8_t> joined = parts->Joined();
      if (joined.size() != parts->Size) Fail("pieces' size is not their bytes'", frame);
      return joined;
    }();
    auto whole = imaging::encodeJPEGWithRestarts(scene.View(), quality);
    if (!result || !whole) Fail("an encoding failed", frame);
    if (*result != *whole) Fail("strips differ from the whole-frame encoding", frame);
    ++frame;
  };

  encode();
  for (size_t at = 0; at + 6 <= changes.size() && frame < kMaxFrames; at += 6) {
    const uint8_t* c = changes.data() + at;
    const int x0 = c[1] % width, y0 = c[2] % height;
    const int x1 = std::min(width, x0 + 1 + c[3] % width);
    const int y1 = std::min(height, y0 + 1 + c[4] % height);
    ++scene.version;
    // One change in eight only renumbers its area, as a repaint of the same pixels does.
    if ((c[0] >> 1) % 8 != 0) Paint(scene, (c[0] >> 4) & 3, x0, y0, x1, y1, c[5], rng);
    scene.Touch(x0, y0, x1, y1);
    if (c[0] & 1) encode();
  }
  if (frame < kMaxFrames) encode();
  return 0;
}
