/*
 * Checks the frame header's byte layout: EncodeHeader writes each field little-endian at a fixed
 * offset, with the two 64-bit fields at offsets 12 and 20 that are not 8-byte aligned. Writing
 * stops at HeaderSize, and DecodeHeader reads back an equal header.
 */
#include "ipc/shm_frame_header.h"

#include <gtest/gtest.h>

namespace ipc {
namespace {

TEST(ShmFrameHeaderTest, LittleEndianWithTheWideFieldsUnaligned) {
  const ShmFrameHeader h{1920,           1080, 4, 0x0102030405060708ull, 0x1112131415161718ull,
                         1920 * 1080 * 4};
  uint8_t bytes[HeaderSize + 1];
  // The 0xAA fill exposes any byte the encoder skips or writes past the header.
  std::fill(std::begin(bytes), std::end(bytes), 0xAA);
  EncodeHeader(h, bytes);
  const uint8_t want[HeaderSize] = {
      0x80, 0x07, 0,    0,                             // 0: width 1920
      0x38, 0x04, 0,    0,                             // 4: height 1080
      4,    0,    0,    0,                             // 8: channels
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // 12: frame number
      0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,  // 20: time of writing
      0x00, 0x90, 0x7E, 0x00,                          // 28: 8294400 data bytes
  };
  for (int i = 0; i < HeaderSize; ++i) EXPECT_EQ(bytes[i], want[i]) << "offset " << i;
  EXPECT_EQ(bytes[HeaderSize], 0xAA);  // nothing past the header
  EXPECT_EQ(DecodeHeader(bytes), h);
}

}  // namespace
}  // namespace ipc
