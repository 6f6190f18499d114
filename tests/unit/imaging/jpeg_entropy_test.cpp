#include "imaging/jpeg_entropy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace imaging::detail {
namespace {

// Bit `i` of `data`, most significant bit of each byte first.
int BitOf(const std::vector<uint8_t>& data, uint64_t i) {
  return (data[i >> 3] >> (7 - (i & 7))) & 1;
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n + 8);  // 8 readable bytes past the bits
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Reads of 1 to 56 bits at every bit offset within a byte.
TEST(JPEGEntropyTest, BitsAtReadsEveryWidthAtEveryOffset) {
  const auto data = RandomBytes(32, 1);
  for (uint64_t at = 0; at < 16; ++at)
    for (int n = 1; n <= 56; ++n) {
      uint64_t want = 0;
      for (int k = 0; k < n; ++k) want = want << 1 | static_cast<uint64_t>(BitOf(data, at + k));
      ASSERT_EQ(BitsAt(data.data(), at, n), want) << "at " << at << ", " << n << " bits";
    }
}

// A copy of `count` bits from bit `from` after `lead` bits already written: the bits
// written, in order, whatever the two offsets within a byte (the whole-byte path, the
// seven-bytes-a-step path and the tail), and lengths around the 56-bit step and the
// 64-bit threshold of the bulk path.
TEST(JPEGEntropyTest, CopyWritesTheSourceBitsAtAnyOffsetsAndLengths) {
  const auto src = RandomBytes(256, 2);
  const std::vector<uint64_t> counts = {0,  1,  7,  8,   9,   55,  56,  57,  63,  64,
                                        65, 71, 72, 111, 112, 113, 127, 128, 129, 1000};
  for (int lead = 0; lead < 8; ++lead)
    for (uint64_t from = 0; from < 8; ++from)
      for (uint64_t count : counts) {
        std::vector<uint8_t> out;
        BitWriter w(out);
        const uint64_t leadBits = 0x5A & ((uint64_t{1} << lead) - 1);  // some pattern
        if (lead > 0) w.Put(leadBits, lead);
        w.Copy(src.data(), from, count);
        ASSERT_EQ(w.Bits(), static_cast<uint64_t>(lead) + count);
        const size_t bytes = w.Finish();
        ASSERT_EQ(bytes, (lead + count + 7) / 8);
        for (int k = 0; k < lead; ++k)
          ASSERT_EQ(BitOf(out, k), static_cast<int>(leadBits >> (lead - 1 - k) & 1));
        for (uint64_t k = 0; k < count; ++k)
          ASSERT_EQ(BitOf(out, lead + k), BitOf(src, from + k))
              << "lead " << lead << ", from " << from << ", count " << count << ", bit " << k;
        for (uint64_t k = lead + count; k < bytes * 8; ++k)
          ASSERT_EQ(BitOf(out, k), 1) << "the last byte is filled with 1-bits";
      }
}

// Puts of every width up to 56 bits, one after another, read back in order.
TEST(JPEGEntropyTest, PutsOfEveryWidthFollowEachOther) {
  std::mt19937_64 rng(3);
  std::vector<uint8_t> out;
  BitWriter w(out);
  std::vector<int> want;
  for (int round = 0; round < 3; ++round)
    for (int n = 1; n <= 56; ++n) {
      const uint64_t v = rng() >> (64 - n);
      w.Put(v, n);
      for (int k = n - 1; k >= 0; --k) want.push_back(static_cast<int>(v >> k & 1));
    }
  w.Finish();
  for (size_t k = 0; k < want.size(); ++k) ASSERT_EQ(BitOf(out, k), want[k]) << k;
}

TEST(JPEGEntropyTest, StuffingRoundTripsAndMarksEveryFF) {
  const std::vector<std::vector<uint8_t>> cases = {
      {}, {0xFF}, {0xFF, 0xFF}, {0x00, 0xFF, 0x00}, {0x12, 0xFF, 0xFF, 0x34, 0xFF}};
  for (const auto& in : cases) {
    std::vector<uint8_t> stuffed, back;
    StuffBytes(in, stuffed);
    size_t ff = 0;
    for (uint8_t b : in) ff += b == 0xFF;
    ASSERT_EQ(stuffed.size(), in.size() + ff);
    for (size_t i = 0; i < stuffed.size(); ++i)
      if (stuffed[i] == 0xFF) {
        ASSERT_EQ(stuffed.at(i + 1), 0x00);
      }
    const size_t n = UnstuffBytes(stuffed, back);
    ASSERT_GE(back.size(), n + 8);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + static_cast<ptrdiff_t>(n)), in);
  }
}

}  // namespace
}  // namespace imaging::detail
