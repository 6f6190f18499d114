#include "imaging/jpeg_compressor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace imaging::detail {
namespace {

struct Piece {
  int width, height;
};

// What a compressor used for the first time makes of rows [0, height) of `pixels`.
std::vector<uint8_t> FreshEncoding(const ImageView& image, int height) {
  Compressor fresh;
  std::vector<uint8_t> out;
  size_t length = 0;
  std::string error;
  EXPECT_TRUE(fresh.Encode(image, 0, height, 80, true, out, length, error)) << error;
  out.resize(length);
  return out;
}

// One compressor hands libjpeg the memory of its earlier encodings again: pieces that grow,
// shrink and grow past every earlier one, and a failed encoding between them, each come
// out as a compressor used for the first time makes them.
TEST(JPEGCompressorTest, ReusedCompressorEncodesEachPieceAsAFreshOne) {
  const int maxWidth = 1000, maxHeight = 64;
  std::vector<uint8_t> pixels(size_t(maxWidth) * maxHeight * 4);
  std::mt19937 rng(7);
  for (auto& b : pixels) b = static_cast<uint8_t>(rng());
  const std::vector<Piece> pieces = {{640, 32}, {16, 16},  {1000, 64}, {48, 8},
                                     {0, 16},   {999, 17}, {1000, 64}};
  Compressor reused;
  std::vector<uint8_t> out;
  for (const Piece& p : pieces) {
    const ImageView image{p.width, maxHeight, maxWidth * 4, pixels.data()};
    size_t length = 0;
    std::string error;
    const bool ok = reused.Encode(image, 0, p.height, 80, true, out, length, error);
    if (p.width == 0) {
      EXPECT_FALSE(ok) << "libjpeg takes no empty picture";
      EXPECT_FALSE(error.empty());
      continue;
    }
    ASSERT_TRUE(ok) << p.width << "x" << p.height << ": " << error;
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + ptrdiff_t(length)),
              FreshEncoding(image, p.height))
        << p.width << "x" << p.height;
  }
}

}  // namespace
}  // namespace imaging::detail
