/*
 * Checks that DataSize and String count width × height × 4 bytes and ignore a padded stride, and
 * that 40000 × 40000 × 4 = 6400000000 does not wrap at 32 bits.
 */
#include "capture/frame.h"

#include <gtest/gtest.h>

namespace capture {
namespace {

TEST(FrameTest, SizeAndTextIgnoreRowPadding) {
  Frame frame;
  frame.Width = 1920;
  frame.Height = 1080;
  frame.Stride = 8192;  // a padded platform row
  frame.FrameNo = 7;
  EXPECT_EQ(frame.DataSize(), 8294400);
  EXPECT_EQ(frame.String(), "Frame#7 1920x1080@4ch (8294400 bytes)");

  frame.Width = frame.Height = 40000;  // beyond 32 bits
  EXPECT_EQ(frame.DataSize(), 6400000000);
}

}  // namespace
}  // namespace capture
