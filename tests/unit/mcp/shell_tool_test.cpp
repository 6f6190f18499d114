/*
 * Tests the run_shell tool and its helpers: argument decoding, the blocklist of regular
 * expressions, what a finished command reports, per-stream output caps, deadlines and
 * cancellation, the environment a command sees, and the approval gateway. Shell registers the
 * shell tools in a fresh registry and returns run_shell. RunShell executes it with a background
 * context, turning a failed Execute into a test failure plus a placeholder error result. Commands
 * run through the system shell, so the tests depend on head, tr, env and pwd being present.
 */
#include "mcp/shell_tool.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/log.h"

namespace mcp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Approves everything, replacing the command.
class Replacer final : public input::ApprovalNotifier {
 public:
  // Always approves and supplies replacement parameters with a different command; the test shows
  // that command runs, even though "echo reboot" matches a blocked pattern.
  base::Result<input::ApprovalResponse> RequestApproval(const base::Context&,
                                                        const input::ApprovalRequest&) override {
    return input::ApprovalResponse{.approved = true,
                                   .modified_params = R"({"command":"echo reboot"})"};
  }
};

// Each call builds its own registry, so no two tests share a tool instance.
ToolPtr Shell(std::shared_ptr<input::ApprovalGateway> gateway = nullptr) {
  Registry registry;
  EXPECT_TRUE(RegisterShellTools(registry, {.Gateway = std::move(gateway)}));
  return registry.Get("run_shell");
}

ToolResult RunShell(std::string_view arguments,
                    std::shared_ptr<input::ApprovalGateway> gateway = nullptr) {
  auto r = Shell(std::move(gateway))->Execute(base::Context::Background(), arguments);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  // The placeholder keeps callers able to read fields after the failed expectation above.
  return r.value_or(ErrorResult("returned an error"));
}

TEST(ShellToolTest, EveryPatternCompiles) {
  for (std::string_view p : blockedPatterns) EXPECT_TRUE(RE2(p).ok()) << p;
}

TEST(ShellToolTest, ArgumentsThatDoNotDecodeNeedACommand) {
  // Empty text, an empty object, null, an empty command, a string or fractional timeout and an
  // array all get the same message, so any decode failure is reported as a missing command.
  for (const char* args :
       {"", "{}", "null", R"({"command":""})", R"({"command":"ls","timeout_seconds":"5"})",
        R"({"command":"ls","timeout_seconds":1.5})", "[1]"}) {
    const ToolResult r = RunShell(args);
    EXPECT_TRUE(r.IsError) << args;
    EXPECT_EQ(r.Error, "command is required") << args;
  }
}

TEST(ShellToolTest, BlocklistNamesTheFirstMatchingPattern) {
  // Pattern 5, as written, has an empty group where the fork bomb has "()" and a word
  // boundary before its colon: it matches only the form below.
  const std::vector<std::pair<std::string, int>> cases = {
      {"RM -RF /", 1},           {"rm -rf /tmp", 2},           {"rm -rf /tmp/x", 0},
      {"rm -rf ./build", 0},     {"sudo reboot", 8},           {"echo REBOOT", 8},
      {"echo shutdown", 0},      {"shutdown -h now", 7},       {"diskutil erase disk2", 13},
      {"diskutil eraseDisk", 0}, {"dd if=x of=/dev/sda", 4},   {"f:{ :|:& };:", 5},
      {"cat x > /dev/sdb", 6},   {"systemctl stop nginx", 11}, {"init 0", 10},
  };
  // The number is a 1-based index into blockedPatterns, with 0 meaning no match and an empty
  // result; for "rm -rf /tmp" it is 2, so want is the prefix followed by blockedPatterns[1].
  for (const auto& [command, pattern] : cases) {
    const std::string want =
        pattern == 0 ? "" : "匹配危险模式: " + std::string(blockedPatterns[pattern - 1]);
    EXPECT_EQ(checkBlocklist(command), want) << command;
  }
  base::LogCapture log;
  // Through the tool, a blocked command is an error result, not a failed Execute, and the log line
  // quotes the command.
  const ToolResult r = RunShell(R"({"command":"RM -RF /"})");
  EXPECT_EQ(r.Error, R"(命令被安全策略阻止: 匹配危险模式: (?i)\brm\s+-[rfRF]*\s+/\s*$)");
  EXPECT_TRUE(log.Contains(
      R"([MCP:run_shell] BLOCKED by pattern: 匹配危险模式: (?i)\brm\s+-[rfRF]*\s+/\s*$ ← "RM -RF /")"));
}

TEST(ShellToolTest, ReportsExitOutputAndDirectory) {
  const auto dir = std::filesystem::temp_directory_path();
  ToolResult ok = RunShell(R"({"command":"echo out; echo err >&2; pwd","working_dir":")" +
                           dir.string() + "\"}");
  EXPECT_FALSE(ok.IsError);
  // pwd prints the resolved path while working_dir echoes the path as given, since the temporary
  // directory may sit behind a symbolic link.
  EXPECT_EQ(ok.Content["stdout"], "out\n" + std::filesystem::canonical(dir).string() + "\n");
  EXPECT_EQ(ok.Content["stderr"], "err\n");
  EXPECT_EQ(ok.Content["exit_code"], 0);
  EXPECT_EQ(ok.Content["timed_out"], false);
  EXPECT_EQ(ok.Content["working_dir"], dir.string());
  EXPECT_FALSE(ok.Content.contains("stdout_truncated"));

  ToolResult missing = RunShell(R"({"command":"no-such-command-here"})");
  EXPECT_TRUE(missing.IsError);
  EXPECT_EQ(missing.Error, "命令退出码: 127");
  EXPECT_EQ(missing.Content["exit_code"], 127);
  // Without working_dir, the command runs in HOME.
  EXPECT_EQ(missing.Content["working_dir"], std::getenv("HOME"));

  // A missing directory makes Execute fail outright, unlike a failing command, which is an error
  // result.
  auto noDir = Shell()->Execute(base::Context::Background(),
                                R"({"command":"true","working_dir":"/no/such/dir"})");
  ASSERT_FALSE(noDir.has_value());
  EXPECT_TRUE(noDir.error().Text().starts_with("exec error: ")) << noDir.error().Text();
}

TEST(ShellToolTest, OutputIsCappedPerStream) {
  // The cap is 65536 bytes per stream: 70000 bytes are cut and flagged, and exactly 65536 are kept
  // whole with no flag.
  for (const auto& [bytes, truncated] : {std::pair{70000, true}, std::pair{65536, false}}) {
    // The doubled backslash decodes from JSON to \0, so tr turns the NUL bytes into x.
    const ToolResult r = RunShell(R"({"command":"head -c )" + std::to_string(bytes) +
                                  R"( /dev/zero | tr '\\0' x"})");
    EXPECT_EQ(r.Content["stdout"].get<std::string>(),
              std::string(65536, 'x').substr(0, std::min(bytes, 65536)));
    EXPECT_EQ(r.Content.contains("stdout_truncated"), truncated);
    EXPECT_FALSE(r.Content.contains("stderr_truncated"));
  }
}

TEST(ShellToolTest, TheDeadlineEndsEveryProcessTheCommandStarted) {
  const auto start = Clock::now();
  // The background sleep holds the output pipes: it must be ended too.
  auto r = executeShellSandboxed(base::Context::Background(), "sleep 30 & sleep 30", "/", 1);
  ASSERT_TRUE(r.has_value());
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(r->Content["exit_code"], -1);
  EXPECT_EQ(r->Content["timed_out"], true);
  EXPECT_EQ(r->Error, "命令执行超时");

  // A cancellation is not a time-out.
  const base::Context ctx = base::Context::Background().WithCancel();
  std::thread cancel([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto cancelled = executeShellSandboxed(ctx, "sleep 30", "/", 30);
  cancel.join();
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->Content["exit_code"], -1);
  EXPECT_EQ(cancelled->Content["timed_out"], false);
  EXPECT_EQ(cancelled->Error, "命令退出码: -1");
}

TEST(ShellToolTest, CredentialsStayOutOfTheEnvironment) {
  // The variables are removed right after the run so later tests do not see them. The lowercase
  // ssh_auth_sock shows the filter ignores case.
  setenv("AWS_REGION", "x", 1);
  setenv("MY_TOKEN_FILE", "x", 1);
  setenv("ssh_auth_sock", "x", 1);
  const ToolResult r = RunShell(R"({"command":"env"})");
  unsetenv("AWS_REGION");
  unsetenv("MY_TOKEN_FILE");
  unsetenv("ssh_auth_sock");
  const std::string env = r.Content["stdout"];
  for (const char* gone : {"AWS_REGION=", "MY_TOKEN_FILE=", "ssh_auth_sock="})
    EXPECT_EQ(env.find(gone), std::string::npos) << gone;
  // Prefixing a line feed lets a match at the very start count and keeps PATH= from matching
  // inside a longer name.
  for (const char* kept : {"\nPATH=", "\nHOME="})
    EXPECT_NE(("\n" + env).find(kept), std::string::npos) << kept;
}

TEST(ShellToolTest, TheApproverDecides) {
  base::LogCapture log;
  // MCP mode's gateway: nobody to ask.
  auto refusing = input::NewApprovalGateway({.Enabled = true});
  auto refused = Shell(refusing)->Execute(base::Context::Background(), R"({"command":"ls"})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            R"(approval required but no notifier configured for action "run_shell" (risk=high))");

  // The approver's command runs as given, blocklist or not.
  auto replacing =
      input::NewApprovalGateway({.Notifier = std::make_shared<Replacer>(), .Enabled = true});
  // The approver's replacement runs in place of the requested command, and the log shows both.
  const ToolResult r = RunShell(R"({"command":"echo hello"})", replacing);
  EXPECT_EQ(r.Content["stdout"], "reboot\n");
  EXPECT_TRUE(
      log.Contains(R"([MCP:run_shell] Command modified by human: "echo hello" → "echo reboot")"));
}

}  // namespace
}  // namespace mcp
