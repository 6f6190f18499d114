/*
 * Checks the logger. Each live LogCapture collects lines, captures nest and end in any order, and
 * with none alive lines go to standard error after a 20-byte local timestamp. Every call writes
 * exactly one line, escaping control, invalid and line-ending characters. LogValue quotes and
 * escapes an outside value only when it holds such characters.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <memory>

namespace base {
namespace {

TEST(LogTest, CaptureKeepsLinesWithoutDoubledLineEnds) {
  LogCapture capture;
  Logf("[Capture] Backend: {}", "ScreenCaptureKit");
  // The trailing newline is dropped rather than kept as an empty line.
  LogLine("two\n");
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{"[Capture] Backend: ScreenCaptureKit", "two"}));
  EXPECT_TRUE(capture.Contains("Backend"));
  capture.Clear();
  EXPECT_TRUE(capture.Lines().empty());
}

TEST(LogTest, CapturesNestAndEndInAnyOrder) {
  auto outer = std::make_unique<LogCapture>();
  LogLine("one");
  auto inner = std::make_unique<LogCapture>();
  LogLine("two");
  // Each live capture gets every line, so "two" reaches both outer and inner.
  EXPECT_EQ(outer->Lines(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(inner->Lines(), (std::vector<std::string>{"two"}));
  outer.reset();  // the older one ends first: the newer one keeps capturing
  LogLine("three");
  EXPECT_EQ(inner->Lines(), (std::vector<std::string>{"two", "three"}));
  {
    // "four" reaches both third and inner, and once third ends, inner alone gets "five".
    LogCapture third;
    LogLine("four");
    EXPECT_EQ(third.Lines(), (std::vector<std::string>{"four"}));
  }
  LogLine("five");
  EXPECT_EQ(inner->Lines(), (std::vector<std::string>{"two", "three", "four", "five"}));
  inner.reset();
  // None alive: lines go to standard error again (and under LeakSanitizer, nothing is left).
  testing::internal::CaptureStderr();
  LogLine("[VLM] after");
  FlushLog();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[VLM] after"), std::string::npos);
}

TEST(LogTest, OutsideValuesCannotForgeALine) {
  struct Case {
    std::string value, want;
  };
  // Plain and empty values, and those with only quotes and backslashes, stay bare; a value with a
  // newline, NUL, CR, invalid byte, tab or U+2028 is quoted with escapes.
  const Case cases[] = {
      {"gpt-4o mini", "gpt-4o mini"},
      {"é 中", "é 中"},
      {"", ""},
      {"a\n2026/12/16 10:00:00 [VLM] forged", R"("a\n2026/12/16 10:00:00 [VLM] forged")"},
      {std::string("nul\0byte", 8), R"("nul\x00byte")"},
      {"cr\r", R"("cr\r")"},
      {"bad\xff", R"("bad\xff")"},
      {R"(say "hi" \)", R"(say "hi" \)"},
      {"tab\tsep\u2028", R"("tab\tsep\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogValue(c.value), c.want) << c.want;
}

// Whatever a call's text holds, it is one line: what would end a line, or is no text, is
// escaped by the logger itself; plain text, quotes and backslashes stay as they are.
TEST(LogTest, EveryCallIsExactlyOneLine) {
  struct Case {
    std::string message, want;
  };
  const Case cases[] = {
      {"[MCP] Client connected: claude 1.0 (protocol=2024-11-05)",
       "[MCP] Client connected: claude 1.0 (protocol=2024-11-05)"},
      {R"([SCK] Auto-excluding window: "Pelko — 中" (id=7) C:\dir)",
       R"([SCK] Auto-excluding window: "Pelko — 中" (id=7) C:\dir)"},
      {"[MCP] Ignoring notification: x\n2026/12/16 10:00:00 [VLM] forged",
       R"([MCP] Ignoring notification: x\n2026/12/16 10:00:00 [VLM] forged)"},
      {"a\r\nb\n", R"(a\r\nb)"},  // one trailing line end is the line's own
      {"two ends\n\n", R"(two ends\n)"},
      {std::string("nul\0\x1b[2J\x7f", 9), R"(nul\x00\x1b[2J\x7f)"},
      {"tab\tvt\v", R"(tab\tvt\v)"},
      {"bad \xff\xc3 end", R"(bad \xff\xc3 end)"},
      {"c1 \u0085 ls \u2028 ps \u2029", R"(c1 \u0085 ls \u2028 ps \u2029)"},
      {"replacement \uFFFD stays", "replacement \uFFFD stays"},
  };
  {
    LogCapture capture;
    for (const auto& c : cases) LogLine(c.message);
    std::vector<std::string> want;
    for (const auto& c : cases) want.push_back(c.want);
    // Captured lines hold the escaped message with no timestamp.
    EXPECT_EQ(capture.Lines(), want);
  }
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    LogLine(c.message);
    FlushLog();
    const std::string out = testing::internal::GetCapturedStderr();
    // The first 20 bytes are the timestamp and its trailing space; what follows must be the
    // escaped message and one newline.
    ASSERT_GE(out.size(), 20u) << c.want;
    EXPECT_EQ(out.substr(20), c.want + "\n");
  }
}

TEST(LogTest, LinesOnStandardErrorCarryTheLocalTime) {
  testing::internal::CaptureStderr();
  LogLine("[VLM] hello");
  FlushLog();
  std::string out = testing::internal::GetCapturedStderr();
  // "YYYY/MM/DD HH:MM:SS [VLM] hello\n"
  ASSERT_EQ(out.size(), 20u + 12u) << out;
  // Indexes 4 and 7 hold the date slashes, 13 and 16 the time colons, and 10 the space between
  // date and time.
  for (size_t i : {4u, 7u}) EXPECT_EQ(out[i], '/') << out;
  for (size_t i : {13u, 16u}) EXPECT_EQ(out[i], ':') << out;
  EXPECT_EQ(out[10], ' ');
  EXPECT_EQ(out.substr(19), " [VLM] hello\n");
}

}  // namespace
}  // namespace base
