/*
 * Pins the wire forms of frame messages. The binary form is a little-endian header of width,
 * height, frame number and JPEG length, followed by the JPEG. The text form is JSON with a fixed
 * member order and no trailing newline. EncodeFrameMessageTo writes the text message into a
 * caller's buffer and must match what the JSON writer gives for the same frame.
 */
#include "api/frame_messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "base/base64.h"

namespace api {
namespace {

using namespace std::chrono_literals;

// A frame with no pixels. Its wall time has 999 µs past the millisecond, and the text message
// drops them: the expected timestamp below ends in 123, not 124.
capture::Frame FrameOf(int w, int h, uint64_t frameNo) {
  capture::Frame f;
  f.Width = w;
  f.Height = h;
  f.FrameNo = frameNo;
  f.Timestamp.wall = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(1'700'000'000'123) + std::chrono::microseconds(999));
  return f;
}

TEST(FrameMessagesTest, BinaryMessageIsTheLittleEndianHeaderAndTheJPEG) {
  const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xAB, 0xFF, 0xD9};
  const std::string message =
      EncodeBinaryFrameMessage(NewBinaryFrameMessage(FrameOf(1920, 1080, 7), jpeg));
  // The length is passed because the bytes include zeros; 25 is 4+4+8+4 header bytes plus 5 JPEG
  // bytes.
  const std::string expected(
      "\x80\x07\x00\x00"                  // width 1920
      "\x38\x04\x00\x00"                  // height 1080
      "\x07\x00\x00\x00\x00\x00\x00\x00"  // frame 7
      "\x05\x00\x00\x00"                  // 5 JPEG bytes
      "\xFF\xD8\xAB\xFF\xD9",
      25);
  EXPECT_EQ(message, expected);

  // 300 JPEG bytes after the 20-byte header make 320. The frame number comes out with its bytes
  // reversed, and the length 300 = 0x012C comes out as 2C 01 00 00.
  const std::string big = EncodeBinaryFrameMessage(
      NewBinaryFrameMessage(FrameOf(1, 1, 0x0102030405060708), std::vector<uint8_t>(300)));
  ASSERT_EQ(big.size(), 320u);
  EXPECT_EQ(big.substr(8, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  EXPECT_EQ(big.substr(16, 4), std::string("\x2C\x01\x00\x00", 4));
}

TEST(FrameMessagesTest, TextMessageHasItsMembersInOrderAndNoNewline) {
  EXPECT_EQ(EncodeFrameMessage(NewFrameMessage(FrameOf(2, 1, 7), "QUJD")),
            R"({"type":"frame","frame_no":7,"width":2,"height":1,)"
            R"("timestamp":1700000000123,"image_b64":"QUJD"})");
}

// The one-pass text message is the JSON writer's, for every padding of the base64 and
// the extremes of the numbers, also in a buffer that held a longer message before.
TEST(FrameMessagesTest, TextMessageWrittenInPlaceIsTheJSONWritersMessage) {
  // JPEG sizes 0, 1, 2 and 3000 give base64 that is empty, ends in two pad characters, ends in
  // one, and has none. The frame numbers and times cover 0, the largest uint64 and a time before
  // the epoch.
  struct Case {
    const char* name;
    size_t jpegBytes;
    uint64_t frameNo;
    std::chrono::system_clock::time_point at;
  } cases[] = {
      {"no JPEG", 0, 0, {}},
      {"one byte over a group", 1, 1, std::chrono::system_clock::time_point(-1500ms)},
      {"two bytes over", 2, std::numeric_limits<uint64_t>::max(), {}},
      {"whole groups", 3000, 42, std::chrono::system_clock::time_point(1'700'000'000'123ms)},
  };
  // Filled with 'x' beyond any message's length, so equality shows the writer replaces the buffer
  // instead of appending to it or leaving a tail; 3000 JPEG bytes become 4000 base64 characters.
  std::string out(100000, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture::Frame frame = FrameOf(3840, 2160, c.frameNo);
    frame.Timestamp.wall = c.at;
    std::vector<uint8_t> jpeg(c.jpegBytes);
    for (size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = static_cast<uint8_t>(i * 37 + 11);
    EncodeFrameMessageTo(frame, jpeg, out);
    EXPECT_EQ(out, EncodeFrameMessage(NewFrameMessage(frame, base::Base64Encode(jpeg))));
  }
}

}  // namespace
}  // namespace api
