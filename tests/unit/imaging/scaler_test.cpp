/*
 * Checks Scaler. NewScaler reads three environment variables, FitInside fits a size inside a
 * maximum dimension, and each output is encoded as JPEG at a model or display quality. ForVLM
 * shrinks frames and logs one line for each shrink, ForDisplay keeps the size, and ScaleJPEG
 * decodes, fits and always re-encodes. Tests that read the environment clear the variables before
 * and after each run, and log lines are caught with base::LogCapture.
 */
#include "imaging/scaler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/log.h"
#include "base/text.h"
#include "imaging/jpeg.h"
#include "test_pictures.h"

namespace imaging {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Every variable NewScaler reads; clearing them all keeps a value set by the shell or an earlier
// case out of each result.
constexpr const char* kVariables[] = {"VLM_IMAGE_MAX_DIM", "VLM_IMAGE_QUALITY",
                                      "DISPLAY_IMAGE_QUALITY"};

class NewScalerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVariables) unsetenv(v);
  }
  // Repeats SetUp so values set during a test are gone before the next one, even after a failure
  // part way.
  void TearDown() override { SetUp(); }
};

TEST_F(NewScalerTest, DefaultsAndTheirLogLine) {
  base::LogCapture log;
  const Scaler s = NewScaler();
  EXPECT_EQ(s.VLMMaxDim(), 1024);
  EXPECT_EQ(s.VLMQuality(), 50);
  EXPECT_EQ(s.DisplayQuality(), 80);
  // One summary line with the values in effect.
  EXPECT_THAT(log.Lines(),
              ElementsAre("[ImageScaler] VLM: maxDim=1024 quality=50 | Display: quality=80"));
}

// Taken: digits with at most one leading plus, within int64 and in range. Refused, leaving the
// default 1024, 50 or 80: spaces, doubled signs, exponents, empty text, values of zero or below,
// and qualities outside 1 to 100.
TEST_F(NewScalerTest, TakesOnlyPlainIntegersInRange) {
  struct Case {
    const char* variable;
    const char* value;
    int64_t want;
  };
  const Case cases[] = {
      {"VLM_IMAGE_MAX_DIM", "+800", 800},
      {"VLM_IMAGE_MAX_DIM", "800", 800},
      {"VLM_IMAGE_MAX_DIM", "5000000000", 5000000000},  // no upper bound
      {"VLM_IMAGE_MAX_DIM", " 800", 1024},
      {"VLM_IMAGE_MAX_DIM", "800 ", 1024},
      {"VLM_IMAGE_MAX_DIM", "0", 1024},
      {"VLM_IMAGE_MAX_DIM", "-5", 1024},
      {"VLM_IMAGE_MAX_DIM", "abc", 1024},
      {"VLM_IMAGE_MAX_DIM", "+-5", 1024},
      {"VLM_IMAGE_MAX_DIM", "++5", 1024},
      {"VLM_IMAGE_MAX_DIM", "+", 1024},
      {"VLM_IMAGE_MAX_DIM", "8e2", 1024},
      {"VLM_IMAGE_MAX_DIM", "99999999999999999999", 1024},
      {"VLM_IMAGE_MAX_DIM", "", 1024},
      {"VLM_IMAGE_QUALITY", "100", 100},
      {"VLM_IMAGE_QUALITY", "1", 1},
      {"VLM_IMAGE_QUALITY", "101", 50},
      {"VLM_IMAGE_QUALITY", "0", 50},
      {"DISPLAY_IMAGE_QUALITY", "+95", 95},
      {"DISPLAY_IMAGE_QUALITY", "-80", 80},
      {"DISPLAY_IMAGE_QUALITY", "101", 80},
  };
  for (const Case& c : cases) {
    // Called by hand because many cases share one test and each must start from a clean
    // environment.
    SetUp();
    setenv(c.variable, c.value, 1);
    base::LogCapture log;
    const Scaler s = NewScaler();
    // Comparing through string_view compares the text, not the pointers, to choose the matching
    // getter.
    const int64_t got = c.variable == std::string_view("VLM_IMAGE_MAX_DIM")   ? s.VLMMaxDim()
                        : c.variable == std::string_view("VLM_IMAGE_QUALITY") ? s.VLMQuality()
                                                                              : s.DisplayQuality();
    EXPECT_EQ(got, c.want) << c.variable << "=\"" << c.value << "\"";
    EXPECT_EQ(log.Lines().size(), 1u);  // refusals are silent
  }
}

// The longer side becomes max and the other is scaled with integer division: 956 × 1024 / 1470 =
// 665.9 gives 665. Frames already inside keep their size, and a side that would be 0 becomes 1.
TEST(FitInsideTest, IntegerRule) {
  struct Case {
    int w, h;
    int64_t max;
    Size want;
  };
  const Case cases[] = {
      {2880, 1800, 1024, {1024, 640}},
      {1800, 2880, 1024, {640, 1024}},
      {1470, 956, 1024, {1024, 665}},
      {1024, 768, 1024, {1024, 768}},
      {3000, 3000, 1024, {1024, 1024}},
      {1024, 1024, 1024, {1024, 1024}},
      {5000, 3, 1024, {1024, 1}},  // 3 × 1024 / 5000 is 0; a picture keeps one row
      {2880, 1800, 5000000000, {2880, 1800}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FitInside(c.w, c.h, c.max), c.want) << c.w << "x" << c.h << " in " << c.max;
  }
}

// An empty Size on failure makes the caller's size check fail too, after the error was reported.
Size decodedSize(const std::vector<uint8_t>& jpeg) {
  auto image = decodeJPEG(jpeg);
  EXPECT_TRUE(image) << image.error().Text();
  return image ? Size{image->Width, image->Height} : Size{};
}

TEST(ScalerTest, ForVLMFitsLogsAndHonoursTheStride) {
  const Scaler s(1024, 50, 80);
  const capture::Frame packed = testpictures::ScreenFrame(2880, 1800);
  // 256 bytes of padding per row, which must leave the output bytes unchanged.
  const capture::Frame padded = testpictures::ScreenFrame(2880, 1800, 2880 * 4 + 256);
  base::LogCapture log;
  auto jpeg = s.ForVLM(padded);
  ASSERT_TRUE(jpeg) << jpeg.error().Text();
  EXPECT_EQ(decodedSize(*jpeg), (Size{1024, 640}));
  auto fromPacked = s.ForVLM(packed);
  ASSERT_TRUE(fromPacked);
  EXPECT_EQ(*jpeg, *fromPacked);  // the row padding is never part of the picture

  // The reduction is measured against the packed size 2880 × 1800 × 4 = 20736000 bytes, shown as
  // 19.8MB, whatever the stride.
  const int64_t raw = 2880 * 1800 * 4;
  char percent[16];
  std::snprintf(percent, sizeof percent, "%.0f", (1 - double(jpeg->size()) / raw) * 100);
  const std::string line = "[ImageScaler] VLM: 2880x1800 → 1024x640, 19.8MB → " +
                           base::HumanSize(int64_t(jpeg->size())) + " (" + percent + "% reduction)";
  // Two shrinking calls, two identical lines.
  EXPECT_THAT(log.Lines(), ElementsAre(line, line));
}

TEST(ScalerTest, ForVLMLeavesAFittingFrameAtItsSizeWithoutALogLine) {
  const Scaler s(1024, 50, 80);
  // 1024 × 768 already fits within 1024, so nothing is resampled and nothing is logged; the 64
  // bytes of padding must still not show.
  const capture::Frame f = testpictures::ScreenFrame(1024, 768, 1024 * 4 + 64);
  base::LogCapture log;
  auto jpeg = s.ForVLM(f);
  ASSERT_TRUE(jpeg) << jpeg.error().Text();
  EXPECT_EQ(*jpeg, encodeJPEG(FrameView(f).value(), 50).value());  // at the model quality
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST(ScalerTest, ForVLMMakesASquareExactlyMaxByMax) {
  const Scaler s(100, 50, 80);
  // Both sides of a square become max exactly, with no rounding loss.
  auto jpeg = s.ForVLM(testpictures::ScreenFrame(333, 333));
  ASSERT_TRUE(jpeg) << jpeg.error().Text();
  EXPECT_EQ(decodedSize(*jpeg), (Size{100, 100}));
}

TEST(ScalerTest, ForDisplayKeepsTheSizeAtTheDisplayQuality) {
  const Scaler s(100, 50, 80);
  // ForDisplay ignores the 100 limit: 640 × 400 keeps its size.
  const capture::Frame f = testpictures::ScreenFrame(640, 400);
  base::LogCapture log;
  auto jpeg = s.ForDisplay(f);
  ASSERT_TRUE(jpeg) << jpeg.error().Text();
  EXPECT_EQ(*jpeg, encodeJPEG(FrameView(f).value(), 80).value());
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST(ScalerTest, ScaleJPEGFitsAndAlwaysReencodes) {
  const Scaler s(100, 30, 80);
  const capture::Frame big = testpictures::ScreenFrame(400, 250);
  auto fitted = s.ScaleJPEG(encodeJPEG(FrameView(big).value(), 95).value());
  ASSERT_TRUE(fitted) << fitted.error().Text();
  // 250 × 100 / 400 = 62.5, rounded down to 62.
  EXPECT_EQ(decodedSize(*fitted), (Size{100, 62}));

  // Already small enough: same size, but at the model quality.
  const std::vector<uint8_t> small =
      encodeJPEG(FrameView(testpictures::ScreenFrame(90, 60)).value(), 95).value();
  // 90 × 60 already fits, yet comes back re-encoded at quality 30 from its decoded pixels, not as
  // the quality 95 input.
  auto again = s.ScaleJPEG(small);
  ASSERT_TRUE(again) << again.error().Text();
  const Image decoded = decodeJPEG(small).value();
  EXPECT_EQ(*again, encodeJPEG(decoded.View(), 30).value());
}

TEST(ScalerTest, BadInputGivesAnErrorAndNoBytes) {
  const Scaler s(1024, 50, 80);
  const std::vector<uint8_t> good =
      encodeJPEG(FrameView(testpictures::ScreenFrame(64, 64)).value(), 50).value();
  // Empty, non-JPEG and half-cut inputs must each fail at decoding, with the scaling prefix on the
  // error.
  for (const std::vector<uint8_t>& bad :
       {std::vector<uint8_t>{}, std::vector<uint8_t>{'a', 'b', 'c'},
        std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2)}) {
    auto r = s.ScaleJPEG(bad);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), StartsWith("decode JPEG for scaling: "));
  }

  // One byte short of 2880 × 1800 × 4 = 20736000, next to a default 0 × 0 frame; ForVLM and
  // ForDisplay refuse both with the same FrameView error.
  capture::Frame shortFrame = testpictures::ScreenFrame(2880, 1800);
  shortFrame.Pixels.resize(shortFrame.Pixels.size() - 1);
  capture::Frame empty;
  for (const capture::Frame* f : {&shortFrame, &empty}) {
    auto vlm = s.ForVLM(*f);
    ASSERT_FALSE(vlm);
    auto display = s.ForDisplay(*f);
    ASSERT_FALSE(display);
    EXPECT_EQ(vlm.error().Text(), display.error().Text());
  }
  EXPECT_EQ(s.ForVLM(shortFrame).error().Text(),
            "frame pixels too short: got 20735999 bytes, need 20736000");
  EXPECT_EQ(s.ForVLM(empty).error().Text(), "invalid frame size 0x0");
}

}  // namespace
}  // namespace imaging
