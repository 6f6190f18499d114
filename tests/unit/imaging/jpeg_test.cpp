#include "imaging/jpeg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "guarded_buffer.h"
#include "test_pictures.h"

namespace imaging {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<uint8_t> encode(const capture::Frame& f, int quality) {
  auto jpeg = encodeJPEG(FrameView(f).value(), quality);
  EXPECT_TRUE(jpeg) << jpeg.error().Text();
  return jpeg.value_or(std::vector<uint8_t>{});
}

TEST(JPEGTest, EncodesStraightFromTheRowsWhateverTheirPadding) {
  const capture::Frame packed = testpictures::ScreenFrame(301, 167);
  capture::Frame padded = testpictures::ScreenFrame(301, 167, 301 * 4 + 52);
  // Opacity is not looked at: random fourth bytes change nothing.
  testpictures::Random r(9);
  for (int y = 0; y < padded.Height; ++y) {
    for (int x = 0; x < padded.Width; ++x) padded.Pixels[y * padded.Stride + x * 4 + 3] = r.Next();
  }
  const std::vector<uint8_t> a = encode(packed, 80);
  EXPECT_EQ(a, encode(padded, 80));

  auto image = decodeJPEG(a);
  ASSERT_TRUE(image) << image.error().Text();
  ASSERT_EQ(image->Width, 301);
  ASSERT_EQ(image->Height, 167);
  // Close to the original, channel for channel (a byte-order mix-up would be far off).
  double diff = 0;
  for (size_t i = 0; i < image->Size(); ++i) {
    if (i % 4 == 3) {
      EXPECT_EQ(image->Pixels[i], 255);
    } else {
      diff += std::abs(int(image->Pixels[i]) - int(packed.Pixels[i]));
    }
  }
  EXPECT_LT(diff / (image->Size() * 3 / 4), 4.0);
}

TEST(JPEGTest, ReadsNothingPastTheLastPixel) {
  const capture::Frame f = testpictures::NoiseFrame(97, 31);
  testing::GuardedBuffer bytes(f.Pixels);
  auto jpeg = encodeJPEG(ImageView{97, 31, 97 * 4, bytes.data()}, 50);
  ASSERT_TRUE(jpeg) << jpeg.error().Text();
  EXPECT_EQ(*jpeg, encode(f, 50));
}

TEST(JPEGTest, EncodeErrorsCarryTheirContext) {
  const capture::Frame f = testpictures::ScreenFrame(70000, 1);  // wider than JPEG allows
  auto jpeg = encodeJPEG(FrameView(f).value(), 50);
  ASSERT_FALSE(jpeg);
  EXPECT_THAT(jpeg.error().Text(), StartsWith("JPEG encode: "));
  EXPECT_GT(jpeg.error().Text().size(), std::string("JPEG encode: ").size());

  auto empty = encodeJPEG(ImageView{0, 16, 0, f.Pixels.data()}, 50);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "JPEG encode: invalid image size 0x16");
}

TEST(JPEGTest, QualityIsTakenIntoRange) {
  const capture::Frame f = testpictures::ScreenFrame(64, 48);
  const ImageView v = FrameView(f).value();
  EXPECT_EQ(encodeJPEG(v, 0).value(), encodeJPEG(v, 1).value());
  EXPECT_EQ(encodeJPEG(v, 250).value(), encodeJPEG(v, 100).value());
}

// One encoder kept across pictures of growing and shrinking size, noise (the largest
// output) among them, and failures, gives what a fresh encoding gives each time.
TEST(JPEGTest, AKeptEncoderEncodesLikeAFreshOne) {
  const capture::Frame wide = testpictures::ScreenFrame(70000, 1);
  const capture::Frame pictures[] = {
      testpictures::ScreenFrame(64, 48), testpictures::NoiseFrame(301, 167),
      testpictures::ScreenFrame(32, 16), testpictures::NoiseFrame(640, 360),
      testpictures::NoiseFrame(97, 31),
  };
  struct Step {
    ImageView view;
    int quality;
  } steps[] = {
      {FrameView(pictures[0]).value(), 60}, {FrameView(pictures[1]).value(), 95},
      {FrameView(wide).value(), 50},        {FrameView(pictures[2]).value(), 60},
      {ImageView{0, 16, 0, nullptr}, 50},   {FrameView(pictures[3]).value(), 100},
      {FrameView(pictures[4]).value(), 30}, {FrameView(pictures[1]).value(), 95},
  };
  JPEGEncoder encoder;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(::testing::Message() << "step " << i);
    const Step& step = steps[i];
    auto kept = encoder.Encode(step.view, step.quality);
    auto fresh = encodeJPEG(step.view, step.quality);
    ASSERT_EQ(kept.has_value(), fresh.has_value());
    if (fresh) {
      EXPECT_EQ(*kept, *fresh);
    } else {
      EXPECT_EQ(kept.error().Text(), fresh.error().Text());
    }
  }
}

// Sets the size in the first frame header (SOF0) of a baseline JPEG.
void setSize(std::vector<uint8_t>& jpeg, int width, int height) {
  for (size_t i = 0; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = uint8_t(height >> 8);
      jpeg[i + 6] = uint8_t(height);
      jpeg[i + 7] = uint8_t(width >> 8);
      jpeg[i + 8] = uint8_t(width);
      return;
    }
  }
  FAIL() << "no SOF0";
}

TEST(JPEGTest, DecodeRefusesWhatIsNotAWholeJPEG) {
  const std::vector<uint8_t> good = encode(testpictures::ScreenFrame(200, 120), 50);
  std::vector<uint8_t> truncated(good.begin(), good.begin() + good.size() * 6 / 10);
  std::vector<uint8_t> huge = good;
  setSize(huge, 60000, 60000);
  std::vector<uint8_t> pastScreens = good;  // one column more than an 8K screen's bound
  setSize(pastScreens, 8193, 4096);
  const std::string text = "GIF89a, not a JPEG";
  struct Case {
    std::vector<uint8_t> bytes;
    const char* error;
  };
  Case cases[] = {
      {{}, "empty input"},
      {{text.begin(), text.end()}, "Not a JPEG file"},
      {truncated, "Premature end of JPEG file"},
      {{good.begin(), good.begin() + 2}, ""},  // the start-of-image marker alone
      {huge, "image too large: 60000x60000"},  // refused before anything is allocated
      {pastScreens, "image too large: 8193x4096"},
  };
  for (const Case& c : cases) {
    auto image = decodeJPEG(c.bytes);
    ASSERT_FALSE(image) << c.error;
    EXPECT_THAT(image.error().Text(), HasSubstr(c.error));
  }
}

// Decoded pictures count against one cap while they live, so that many at once cannot add
// up past it; freeing one makes room again.
TEST(JPEGTest, CountedImagesShareOneCapUntilFreed) {
  constexpr int64_t kOne = 100 * 100 * kBytesPerPixel;
  std::optional<Image> a = CountedImage(100, 100, 2 * kOne);
  std::optional<Image> b = CountedImage(100, 100, 2 * kOne);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(CountedImage(100, 100, 2 * kOne));
  EXPECT_FALSE(CountedImage(200, 200, 3 * kOne));  // larger than the cap alone
  a.reset();
  EXPECT_TRUE(CountedImage(100, 100, 2 * kOne));
  b.reset();
  // What decodeJPEG gives back counts too, and goes when the picture goes.
  const std::vector<uint8_t> jpeg = encode(testpictures::ScreenFrame(100, 100), 50);
  {
    auto decoded = decodeJPEG(jpeg);
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(CountedImage(100, 100, kOne));
  }
  EXPECT_TRUE(CountedImage(100, 100, kOne));
}

}  // namespace
}  // namespace imaging
