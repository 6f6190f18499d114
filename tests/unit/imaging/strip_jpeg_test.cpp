#include "imaging/strip_jpeg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/jpeg.h"
#include "test_pictures.h"

namespace imaging {
namespace {

using testpictures::ScreenFrame;

ImageView View(const capture::Frame& f) { return FrameView(f).value(); }

std::vector<uint8_t> Reference(const capture::Frame& f, int quality = 50) {
  auto jpeg = encodeJPEGWithRestarts(View(f), quality);
  EXPECT_TRUE(jpeg) << jpeg.error().Text();
  return jpeg.value_or(std::vector<uint8_t>{});
}

// Rows [from, to) of `frame` take the pixels of `other` (same size) and the version `v`.
void Replace(capture::Frame& frame, std::vector<uint64_t>& versions, const capture::Frame& other,
             int from, int to, uint64_t v) {
  const size_t row = frame.Stride == 0 ? size_t(frame.Width) * 4 : size_t(frame.Stride);
  std::memcpy(frame.Pixels.data() + from * row, other.Pixels.data() + from * row,
              (to - from) * row);
  std::fill(versions.begin() + from, versions.begin() + to, v);
}

// The whole-frame encoding without restart markers is TurboJPEG's own: the strips use the
// settings of the other encodings.
TEST(StripJPEGTest, WholeFrameSettingsAreTurboJPEGs) {
  const auto frame = ScreenFrame(333, 250);
  for (int quality : {50, 97}) {
    SCOPED_TRACE(quality);
    auto mine = encodeJPEGWithRestarts(View(frame), quality, false);
    auto turbo = encodeJPEG(View(frame), quality);
    ASSERT_TRUE(mine && turbo);
    EXPECT_EQ(*mine, *turbo);
  }
}

// Every frame of a stream is byte for byte the whole-frame encoding with a restart marker
// every MCU row, and only strips with changed rows are encoded again.
TEST(StripJPEGTest, StripsAssembleTheWholeFrameEncodingAndOnlyChangedStripsAreEncoded) {
  struct Change {
    const char* what;
    int from, to;  // rows; negative counts from the bottom
    int strips;    // encoded anew
  };
  struct Size {
    int width, height, stride;
  };
  for (const Size size :
       {Size{1920, 1080, 0}, Size{333, 250, 0}, Size{100, 7, 0}, Size{50, 40, 50 * 4 + 12}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    const int h = size.height;
    const int strips = (h + kStripRows - 1) / kStripRows;
    auto frame = ScreenFrame(size.width, h, size.stride, 1);
    const auto other = ScreenFrame(size.width, h, size.stride, 2);
    std::vector<uint64_t> versions(h, 1);
    StripJPEGEncoder encoder(50, 2);

    auto first = encoder.Encode(View(frame), versions);
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_EQ(*first, Reference(frame));
    EXPECT_EQ(encoder.StripsEncoded(), uint64_t(strips));

    uint64_t v = 1;
    for (const Change c :
         {Change{"nothing", 0, 0, 0}, Change{"top rows", 0, 3, 1}, Change{"bottom row", -1, 0, 1},
          Change{"both sides of a strip edge", 15, 17, 2}, Change{"last row of a strip", 15, 16, 1},
          Change{"everywhere", 0, h, strips}}) {
      const int from = std::clamp(c.from < 0 ? h + c.from : c.from, 0, h);
      const int to = std::clamp(c.to <= 0 && c.from < 0 ? h : c.to, from, h);
      SCOPED_TRACE(c.what);
      // Shapes too small for the case change what they can.
      const int expect =
          std::min(c.strips, to > from ? (to - 1) / kStripRows - from / kStripRows + 1 : 0);
      ++v;
      Replace(frame, versions, v % 2 ? ScreenFrame(size.width, h, size.stride, 1) : other, from, to,
              v);
      const uint64_t before = encoder.StripsEncoded();
      auto jpeg = encoder.Encode(View(frame), versions);
      ASSERT_TRUE(jpeg) << jpeg.error().Text();
      EXPECT_EQ(*jpeg, Reference(frame));
      EXPECT_EQ(encoder.StripsEncoded() - before, uint64_t(expect));
    }
  }
}

TEST(StripJPEGTest, ASizeChangeOrUnknownRowsEncodeEveryStripAnew) {
  StripJPEGEncoder encoder(50, 1);
  auto big = ScreenFrame(640, 400, 0, 1);
  std::vector<uint64_t> versions(400, 5);
  ASSERT_TRUE(encoder.Encode(View(big), versions));

  // Another size with the same row numbers: nothing of the old strips may show.
  auto small = ScreenFrame(320, 200, 0, 3);
  const uint64_t before = encoder.StripsEncoded();
  auto jpeg = encoder.Encode(View(small), std::vector<uint64_t>(200, 5));
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(*jpeg, Reference(small));
  EXPECT_EQ(encoder.StripsEncoded() - before, 13u);

  // Without row numbers every strip counts as changed, twice in a row.
  for (int i = 0; i < 2; ++i) {
    const uint64_t was = encoder.StripsEncoded();
    jpeg = encoder.Encode(View(small), {});
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(*jpeg, Reference(small));
    EXPECT_EQ(encoder.StripsEncoded() - was, 13u);
  }
  // And back to the first size: all anew, the old bytes are gone.
  jpeg = encoder.Encode(View(big), versions);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(*jpeg, Reference(big));
}

TEST(StripJPEGTest, AnEmptyImageIsAnError) {
  StripJPEGEncoder encoder(50, 0);
  auto jpeg = encoder.Encode(ImageView{0, 10, 0, nullptr}, {});
  ASSERT_FALSE(jpeg);
  EXPECT_TRUE(jpeg.error().Text().starts_with("JPEG encode: ")) << jpeg.error().Text();
}

}  // namespace
}  // namespace imaging
