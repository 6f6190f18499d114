/*
 * Checks FrameView, which turns a capture::Frame into an ImageView or an error. A zero stride is
 * read as Width × 4, and a padded stride is kept. Sizes, strides or pixel buffers that cannot hold
 * Height rows of Stride bytes are refused with an exact message.
 */
#include "imaging/image.h"

#include <gtest/gtest.h>

namespace imaging {
namespace {

// Sizes Pixels to `bytes` zero bytes whatever the width, height and stride, so a case can pair any
// shape with any buffer length.
capture::Frame frame(int w, int h, int stride, size_t bytes) {
  capture::Frame f;
  f.Width = w;
  f.Height = h;
  f.Stride = stride;
  f.Pixels.resize(bytes);
  return f;
}

TEST(FrameViewTest, AcceptsPackedAndPaddedRows) {
  auto packed = FrameView(frame(3, 2, 0, 24));
  ASSERT_TRUE(packed) << packed.error().Text();
  EXPECT_EQ(packed->Stride, 12);  // 0 reads as Width × 4
  auto padded = FrameView(frame(3, 2, 16, 32));
  ASSERT_TRUE(padded) << padded.error().Text();
  EXPECT_EQ(padded->Stride, 16);
  EXPECT_EQ(padded->Width, 3);
  EXPECT_EQ(padded->Height, 2);
}

TEST(FrameViewTest, RefusesSizesThePixelsDoNotHold) {
  struct Case {
    capture::Frame f;
    const char* error;
  };
  // The last case needs 40000 × 40000 × 4 = 6400000000 bytes, beyond a 32-bit int, so its message
  // shows the need computed in a wider type.
  Case cases[] = {
      {frame(0, 2, 0, 24), "invalid frame size 0x2"},
      {frame(3, -1, 0, 24), "invalid frame size 3x-1"},
      {frame(-3, 2, 0, 24), "invalid frame size -3x2"},
      {frame(3, 2, 8, 24), "invalid frame stride 8 for width 3"},  // rows would overlap
      {frame(3, 2, -12, 24), "invalid frame stride -12 for width 3"},
      {frame(3, 2, 0, 23), "frame pixels too short: got 23 bytes, need 24"},
      // The last row needs its padding too: Stride × Height.
      {frame(3, 2, 16, 28), "frame pixels too short: got 28 bytes, need 32"},
      {frame(40000, 40000, 0, 16), "frame pixels too short: got 16 bytes, need 6400000000"},
  };
  for (const Case& c : cases) {
    auto v = FrameView(c.f);
    ASSERT_FALSE(v) << c.error;
    EXPECT_EQ(v.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace imaging
