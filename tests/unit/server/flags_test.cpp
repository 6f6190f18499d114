/*
 * Tests parseArgs and usageText: which argument forms set each option, and the exact message and
 * exit status a bad argument gives. It also checks that a help flag ends parsing with status zero,
 * and the exact usage text for all seven options. The parse helper fixes the program name, which
 * appears in that usage text.
 */
#include "server/flags.h"

#include <gtest/gtest.h>

namespace server {
namespace {

// Every test parses as program "pelko", so expected messages build their usage part from usageText
// with the same name.
ParsedFlags parse(std::vector<std::string> args) { return parseArgs("pelko", args); }

TEST(FlagsTest, DefaultsWithoutArguments) {
  ParsedFlags p = parse({});
  // An empty exitStatus is the go-on case; the tests below see 2 on an error and 0 on help.
  ASSERT_FALSE(p.exitStatus);
  EXPECT_EQ(p.flags.fps, 0);
  EXPECT_EQ(p.flags.port, 8090);
  EXPECT_EQ(p.flags.backend, "sck");
  EXPECT_TRUE(p.flags.shmEnabled);
  EXPECT_TRUE(p.flags.openBrowser);
  EXPECT_EQ(p.flags.vlmConfigPath, "");
  EXPECT_FALSE(p.flags.mcpMode);
}

TEST(FlagsTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    int port;
    bool shm;
    std::string backend;
    int fps;
  };
  // Numbers take a base prefix, and a single underscore may sit between digits: 0x10 is hex 16 and
  // 0_10 is octal 10, which is 8. Parsing stops at the first argument that is not an option
  // ("extra", a lone "-" or "false"), or after consuming "--". Whatever follows is left unread, so
  // -port keeps 8090.
  const Case cases[] = {
      {{"-port=9000"}, 9000, true, "sck", 0},
      {{"--port", "9000"}, 9000, true, "sck", 0},
      {{"-port", "-5"}, -5, true, "sck", 0},  // the next argument is the value, dash or not
      {{"-port=0x10"}, 16, true, "sck", 0},
      {{"-port=0_10"}, 8, true, "sck", 0},
      {{"-shm=false", "-backend", "cg"}, 8090, false, "cg", 0},
      {{"-shm=0", "-shm"}, 8090, true, "sck", 0},  // a later option wins
      // A bool never takes the next argument: "false" ends parsing.
      {{"-shm", "false", "-port=1"}, 8090, true, "sck", 0},
      {{"-fps", "30", "--", "-port=1"}, 8090, true, "sck", 30},
      {{"-fps=10", "extra", "-port=1"}, 8090, true, "sck", 10},
      {{"-fps=10", "-", "-port=1"}, 8090, true, "sck", 10},  // a lone dash is not an option
      {{"-backend=CG"}, 8090, true, "CG", 0},
  };
  for (const auto& c : cases) {
    ParsedFlags p = parse(c.args);
    std::string label = ::testing::PrintToString(c.args);
    // The parser's message is appended so that a case that fails unexpectedly shows why.
    ASSERT_FALSE(p.exitStatus) << label << p.message;
    EXPECT_EQ(p.flags.port, c.port) << label;
    EXPECT_EQ(p.flags.shmEnabled, c.shm) << label;
    EXPECT_EQ(p.flags.backend, c.backend) << label;
    EXPECT_EQ(p.flags.fps, c.fps) << label;
  }
  // An empty value after = is accepted for a string option, unlike the int case "-port=" in the
  // error table, and a bare -mcp sets its bool true.
  EXPECT_EQ(parse({"-vlm-config=", "-mcp"}).flags.vlmConfigPath, "");
  EXPECT_TRUE(parse({"-vlm-config=", "-mcp"}).flags.mcpMode);
  EXPECT_FALSE(parse({"-open-browser=false"}).flags.openBrowser);
}

TEST(FlagsTest, ErrorsEndWithStatusTwoAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The message is the error, a newline, then the full usage. The underscore case shows that two
  // underscores in a row are rejected. 99999999999 is read as a number but reported as out of
  // range, not as a parse error.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port", "99999999999"},
       "invalid value \"99999999999\" for flag -port: value out of range"},
      {{"-port=1__0"}, "invalid value \"1__0\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-shm=no"}, "invalid boolean value \"no\" for -shm: parse error"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    ParsedFlags p = parse(c.args);
    ASSERT_EQ(p.exitStatus, 2) << c.error;
    EXPECT_EQ(p.message, c.error + "\n" + usageText("pelko"));
  }
}

TEST(FlagsTest, HelpEndsWithStatusZero) {
  for (std::string h : {"-h", "--h", "-help", "--help"}) {
    // Help sits after a valid option and before an undefined one. The status is 0, not 2, so
    // parsing ends at help before -nope is reached, and the earlier -port does not change the
    // message.
    ParsedFlags p = parse({"-port=1", h, "-nope"});
    EXPECT_EQ(p.exitStatus, 0) << h;
    EXPECT_EQ(p.message, usageText("pelko")) << h;
  }
}

TEST(FlagsTest, UsageListsEveryOptionInOrderWithTypeHelpAndDefault) {
  // Options appear in declaration order, not sorted. Each has a name-and-type line and a
  // tab-indented help line ending in its default, with string defaults quoted.
  EXPECT_EQ(usageText("pelko"),
            "Usage of pelko:\n"
            "  -fps int\n"
            "    \tScreen capture FPS; 0=auto (display refresh rate / 6, min 5) (default 0)\n"
            "  -port int\n"
            "    \tAPI server port (default 8090)\n"
            "  -backend string\n"
            "    \tCapture backend: sck (ScreenCaptureKit) or cg (CoreGraphics) (default \"sck\")\n"
            "  -shm bool\n"
            "    \tEnable shared memory IPC for interprocess communication (default true)\n"
            "  -open-browser bool\n"
            "    \tAutomatically open dashboard in browser on startup (default true)\n"
            "  -vlm-config string\n"
            "    \tPath to VLM provider config JSON (optional, falls back to env vars) (default "
            "\"\")\n"
            "  -mcp bool\n"
            "    \tRun as MCP (Model Context Protocol) server on stdio (default false)\n");
}

}  // namespace
}  // namespace server
