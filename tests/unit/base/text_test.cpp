/*
 * Checks the text helpers. Quote writes a double-quoted literal that escapes what is not printable
 * and each byte that is not valid UTF-8. DecodeRune reads one code point and its length, and
 * ValidUTF8 puts U+FFFD in place of each bad byte. Further cases cover case folding, number and
 * duration formatting, trimming, ASCII-only comparison and strict integer parsing, each against
 * fixed expected strings.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(TextTest, Quote) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      // Printable non-ASCII stays as it is.
      {"é 中 😀 \u0301", "\"é 中 😀 \u0301\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      // Not printable: C1 controls, format characters, private use, spaces
      // other than U+0020, separators, unassigned code points.
      {"\u0085", R"("\u0085")"},
      {"\u00ad", R"("\u00ad")"},
      {"a\u200bb", R"("a\u200bb")"},
      {"\ue000", R"("\ue000")"},
      {"\u00a0\u3000", R"("\u00a0\u3000")"},
      {"\u2028", R"("\u2028")"},
      {"\U000E0080", R"("\U000e0080")"},
      {"\U0010FFFF", R"("\U0010ffff")"},
      // Bytes that are not valid UTF-8: one \x each, decoding restarts after it.
      {"\xff", R"("\xff")"},
      {"\xc3", R"("\xc3")"},
      {"a\xc3"
       "b",
       R"("a\xc3b")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},  // the first two bytes of 中
      {"\xe4\xb8\xe4\xb8\xad", R"("\xe4\xb8中")"},
      {"\xb8\xad", R"("\xb8\xad")"},  // continuation bytes alone
      {"\xc0\xaf", R"("\xc0\xaf")"},  // overlong '/'
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", R"("\xf8\x88\x80\x80\x80")"},
  };
  // Printing want names the failing case, since the input itself may not be printable.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(TextTest, DecodeRuneAtEncodingBoundaries) {
  struct Case {
    std::string in;
    char32_t rune;
    std::size_t size;
  };
  // A bad or truncated sequence, and the empty input, give U+FFFD. The size is 1 for a bad
  // sequence, so a caller steps past one byte, and 0 for empty input.
  const Case cases[] = {
      {"", 0xFFFD, 0},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xee\x80\x80", 0xE000, 3},
      {"\xef\xbf\xbf", 0xFFFF, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbfz", 0x10FFFF, 4},
      {"\xf0\x8f\xbf\xbf", 0xFFFD, 1},  // overlong U+FFFF
      {"\xf0\x90\x80", 0xFFFD, 1},      // truncated
      {"\xe4\xb8z", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    const DecodedRune got = DecodeRune(c.in);
    EXPECT_EQ(got.rune, c.rune) << Quote(c.in);
    EXPECT_EQ(got.size, c.size) << Quote(c.in);
  }
}

TEST(TextTest, ValidUTF8ReplacesEachBadByte) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Each rejected byte gets its own replacement, so the three bytes of a surrogate yield three
  // U+FFFD and a two-byte prefix yields two.
  const Case cases[] = {
      {"", ""},
      {"abc é 中 😀", "abc é 中 😀"},
      {"a\xff"
       "b",
       "a\uFFFDb"},
      {"\xe4\xb8", "\uFFFD\uFFFD"},  // not merged into one
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\xe4\xb8\xe4\xb8\xad", "\uFFFD\uFFFD中"},
      {"\xef\xbf\xbd", "\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.want) << Quote(c.in);
}

TEST(TextTest, ToLower) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Non-ASCII letters are lowered too, while a byte that is not valid UTF-8 stays as it is.
  const Case cases[] = {
      {"", ""},
      {"PELKO Dashboard — 127.0.0.1:8090", "pelko dashboard — 127.0.0.1:8090"},
      {"ÉTÉ ΣΟΦΊΑ", "été σοφία"},
      {"\u212A", "k"},  // the Kelvin sign
      {"A\xff"
       "B",
       "a\xff"
       "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << Quote(c.in);
}

TEST(TextTest, FormatList) {
  EXPECT_EQ(FormatList(std::vector<int>{55, 8}), "[55 8]");
  EXPECT_EQ(FormatList(std::vector<int>{}), "[]");
  EXPECT_EQ(FormatList(std::array<int, 1>{-3}), "[-3]");
  // The minimum int64 prints in full, and uint16_t values below print as numbers, not characters.
  EXPECT_EQ(FormatList(std::vector<int64_t>{std::numeric_limits<int64_t>::min(), 0}),
            "[-9223372036854775808 0]");
  EXPECT_EQ(FormatList(std::vector<uint64_t>{std::numeric_limits<uint64_t>::max()}),
            "[18446744073709551615]");
  EXPECT_EQ(FormatList(std::vector<uint16_t>{0x37, 0x08, 0xFFFF}), "[55 8 65535]");
}

TEST(TextTest, FormatDuration) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // Below a second the unit is ns, µs or ms, with trailing zeros dropped. From a second up it is
  // h, m and s from the largest non-zero unit down, e.g. 60s gives "1m0s". nanoseconds::max,
  // 9223372036854775807 ns, gives 2562047h47m16.854775807s; min is one nanosecond larger in size.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {250us, "250µs"},
      {1001ns, "1.001µs"},
      {1500us, "1.5ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1s + 1ns, "1.000000001s"},
      {45s, "45s"},
      {60s, "1m0s"},
      {1h, "1h0m0s"},
      {1h + 2s, "1h0m2s"},
      {2min + 31s + 123456789ns, "2m31.123456789s"},
      {72h + 3min + 500ms, "72h3m0.5s"},
      {-1500us, "-1.5ms"},
      {-1h - 2s, "-1h0m2s"},
      {std::chrono::nanoseconds::max(), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(TextTest, HumanSize) {
  struct Case {
    int64_t n;
    std::string want;
  };
  // Under 1024 the size is shown in bytes. Under 1048576 it is whole KB: 1536/1024 = 1.5 goes to
  // 2, 2560/1024 = 2.5 also to 2, and 1048575 gives 1023.999, shown as 1024KB. From 1048576 up, MB
  // have one decimal: 1920*1080*4 = 8294400 is 7.91MB.
  const Case cases[] = {
      {0, "0B"},
      {1023, "1023B"},
      {1024, "1KB"},
      {1536, "2KB"},
      {2047, "2KB"},
      {2560, "2KB"},  // an exact half rounds to even, as Go's %.0f does
      {1048575, "1024KB"},
      {1048576, "1.0MB"},
      {1310720, "1.2MB"},  // 1.25
      {1920 * 1080 * 4, "7.9MB"},
      {-5, "-5B"},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanSize(c.n), c.want) << c.n;
}

TEST(TextTest, TrimTakesASCIISpaceOrTheGivenSet) {
  EXPECT_EQ(Trim(" \t\r\n a b \v\f"), "a b");
  EXPECT_EQ(Trim("   "), "");
  EXPECT_EQ(Trim(""), "");
  // kBlanks takes spaces and tabs but not the line ending, so "\r\n" stays.
  EXPECT_EQ(Trim(" \t value\r\n\t ", kBlanks), "value\r\n");
  EXPECT_EQ(Trim("rm\t"), "rm");
}

TEST(TextTest, EqualFoldComparesASCIILettersWithoutCase) {
  EXPECT_TRUE(EqualFold("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_FALSE(EqualFold("close", "closed"));
  // The accented capital and small letters differ in their UTF-8 bytes, and only ASCII letters are
  // folded.
  EXPECT_FALSE(EqualFold("\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"));  // no Unicode folding
  // '[' and '{' differ in the one bit that separates ASCII case pairs, but they are not letters.
  EXPECT_FALSE(EqualFold("[", "{"));
}

}  // namespace
}  // namespace base

// Only a sign and digits are read: spaces, trailing text and exponents fail, and one past
// INT64_MAX overflows to no value.
TEST(TextTest, AtoiReadsWhatGoReads) {
  struct Case {
    const char* in;
    std::optional<std::int64_t> want;
  } cases[] = {{"45", 45},
               {"+7", 7},
               {"-5", -5},
               {"0", 0},
               {"", {}},
               {"+", {}},
               {"+-1", {}},
               {" 4", {}},
               {"4x", {}},
               {"1e3", {}},
               {"9223372036854775807", INT64_MAX},
               {"9223372036854775808", {}}};
  for (const auto& c : cases) EXPECT_EQ(base::Atoi(c.in), c.want) << c.in;
}
