/*
 * Checks Base64Encode and Base64Decode against fixed vectors, a round trip over every length from
 * 0 to 300 bytes, and the exact error text and byte offset reported for malformed input. Both the
 * string and the byte-span overloads of the encoder are compared on the same data.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace base {
namespace {

// Copies the string's bytes so the span overload and the decoder's output can be compared with it.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

struct Vector {
  std::string raw;
  std::string encoded;
};
// Raw lengths 0 through 6 cover every padding case; the last two entries check the + and /
// characters and that NUL bytes survive.
const Vector kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/"},
    {std::string("\0\0", 2), "AAA="},
};

TEST(Base64Test, EncodeAndDecodeKnownVectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(Base64Encode(v.raw), v.encoded);
    EXPECT_EQ(Base64Encode(std::span<const uint8_t>(Bytes(v.raw))), v.encoded);
    auto decoded = Base64Decode(v.encoded);
    ASSERT_TRUE(decoded) << v.encoded << ": " << decoded.error().Text();
    EXPECT_EQ(*decoded, Bytes(v.raw)) << v.encoded;
  }
}

TEST(Base64Test, RoundTripsEveryLengthAndByte) {
  std::mt19937 rng(7);
  std::vector<uint8_t> data;
  for (int n = 0; n <= 300; ++n) {
    auto encoded = Base64Encode(data);
    // Padded output length: each started 3-byte group becomes 4 characters, so 4 bytes give (4 +
    // 2) / 3 * 4 = 8.
    ASSERT_EQ(encoded.size(), (data.size() + 2) / 3 * 4);
    auto decoded = Base64Decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    ASSERT_EQ(*decoded, data) << encoded;
    // The first 256 pushes append the values 0 through 255 in order, so every byte value is
    // covered; later bytes come from a fixed-seed generator, so runs repeat.
    data.push_back(n < 256 ? static_cast<uint8_t>(n) : static_cast<uint8_t>(rng()));
  }
}

TEST(Base64Test, DecodeRejectsWithGoOffsets) {
  struct Case {
    std::string in;
    int offset;
    const char* fault;
  };
  // The offset is where the decoder reports the fault. For example, "Zm9vY" is a full group
  // followed by one leftover character, reported at 4, the start of the unfinished group.
  const Case cases[] = {
      {"Zg", 0, "no padding"},
      {"Zm9vY", 4, "one character left over"},
      {"Zm9vYmE", 4, "no padding after a full group"},
      {"Zg=", 3, "half the padding"},
      {"Zg=x", 2, "half the padding, then a letter"},
      {"Z===", 1, "padding too early"},
      {"====", 0, "padding alone"},
      {"Zm9v=", 4, "padding after a full group"},
      {"Zm8==", 4, "too much padding"},
      {"Zg==Zg==", 4, "data after the padding"},
      {"Zm9v\n", 4, "a line break"},
      {"Zm 9v", 2, "a blank"},
      {"Zm9v-_8=", 4, "URL alphabet"},
      {"Zm9vYmFy\x80", 8, "a byte above 0x7f"},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.in);
    ASSERT_FALSE(r) << c.fault;
    EXPECT_EQ(r.error().Text(), "illegal base64 data at input byte " + std::to_string(c.offset))
        << c.fault;
  }
}

}  // namespace
}  // namespace base
