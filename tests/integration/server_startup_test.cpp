// The server mode's console output and permission check, run for real on the headless desktop.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "local_http.h"
#include "subprocess.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Subprocess;

constexpr auto kWait = 10s;

// Starts the server on a port of its own, on the headless desktop configured by `headless`.
std::unique_ptr<Subprocess> start(int port, const std::string& headless,
                                  std::vector<std::string> args = {}) {
  args.insert(args.begin(), {PELKO_BINARY, "-port=" + std::to_string(port)});
  // Shared memory of its own (as root: a mount namespace with a fresh /dev/shm): a server
  // of another suite running beside this one keeps its names, and this one would go on
  // without shared memory.
  if (geteuid() == 0)
    args.insert(args.begin(),
                {"unshare", "-m", "--propagation", "private", "sh", "-c",
                 "mount -t tmpfs -o size=256m pelko-shm /dev/shm && exec \"$0\" \"$@\""});
  return Subprocess::Start(
      {.argv = args, .env = {{"PELKO_DESKTOP", "headless"}, {"PELKO_HEADLESS", headless}}});
}

// Stops it the way a person does and returns everything it wrote to standard output.
std::string stopAndTakeStdout(Subprocess& p) {
  p.Signal(SIGINT);
  auto status = p.Wait(kWait);
  EXPECT_TRUE(status && !status->signaled && status->code == 0) << p.Stderr();
  return p.Stdout();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Each line of `text` matched by the regular expression at the same place.
void expectLines(const std::string& text, const std::vector<std::string>& patterns) {
  std::vector<std::string> got = lines(text);
  for (size_t i = 0; i < std::max(got.size(), patterns.size()); ++i) {
    ASSERT_LT(i, got.size()) << "missing line " << i << ": " << patterns[i] << "\n" << text;
    ASSERT_LT(i, patterns.size()) << "extra line " << i << ": " << got[i] << "\n" << text;
    EXPECT_TRUE(std::regex_match(got[i], std::regex(patterns[i])))
        << "line " << i << ": " << got[i] << "\n  expected: " << patterns[i];
  }
}

std::string escaped(const std::string& literal) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(literal, special, R"(\$&)");
}

TEST(ServerStartupTest, ConsoleOfATypicalStartLineByLine) {
  const int port = testsupport::FreePort();
  const std::string p = std::to_string(port);
  // A 1512 × 982 display at scale 2 and 120 Hz.
  auto server =
      start(port, R"({"displays":[{"width":1512,"height":982,"scale":2,"refresh_hz":120}]})");
  ASSERT_TRUE(server->WaitForStdout("\nPress Ctrl+C to stop.\n", kWait)) << server->Stderr();
  // The dashboard is not opened on the headless desktop: its address is logged instead.
  EXPECT_TRUE(server->WaitForStderr(
      "[Desktop] Headless desktop, not opened: \"http://localhost:" + p + "\"\n", kWait))
      << server->Stderr();

  std::vector<std::string> expected = {
      "╔═══════════════════════════════════════════════╗",
      "║   Pelko Quorvane — Sablune Motor System       ║",
      "╚═══════════════════════════════════════════════╝",
      "✅ 系统权限检查通过",
      escaped("Display: Display#1 1512x982 @2.0x scale, 120Hz"),
      "Screen capture started at 20 FPS",
      // 3024 × 1964 × 4 + 32 bytes for frames up to twice the display.
      escaped("Shared memory IPC enabled: map[frame_no:0 header_size:32 shm_fd:") + "\\d+" +
          escaped(" shm_name:/pelko_frame shm_size:23756576]"),
      "Input controller initialized",
      "Action guardrails initialized",
      escaped("Frame pipeline initialized (keyframe + PII)"),
  };
  for (const std::string& line : {
           "API server started on port " + p,
           "  ├── Dashboard:         http://localhost:" + p,
           "  ├── WebSocket frames:  ws://localhost:" + p + "/ws/frames",
           "  ├── WebSocket control: ws://localhost:" + p + "/ws/control",
           "  ├── Action REST:       http://localhost:" + p + "/api/action",
           "  ├── Status:            http://localhost:" + p + "/api/status",
           "  ├── VLM Chat:          http://localhost:" + p + "/v1/chat/completions",
           "  ├── VLM Health:        http://localhost:" + p + "/api/vlm/health",
           "  ├── Config API:        http://localhost:" + p + "/api/config/providers",
           "  └── Pipeline Stats:    http://localhost:" + p + "/api/pipeline/stats",
           std::string(),
           std::string("Press Ctrl+C to stop."),
           std::string(),
           std::string("Shutting down..."),
           std::string("Bye!"),
       })
    expected.push_back(escaped(line));
  expectLines(stopAndTakeStdout(*server), expected);
}

// -port=0 takes a free port: that port, not 0, is the one announced, logged and opened.
TEST(ServerStartupTest, PortZeroAnnouncesThePortBound) {
  auto server = start(0, R"({"displays":[{"width":640,"height":480}]})", {"-shm=false"});
  ASSERT_TRUE(server->WaitForStdout("\nPress Ctrl+C to stop.\n", kWait)) << server->Stderr();
  std::smatch m;
  const std::string out = server->Stdout();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("API server started on port (\\d+)\n"))) << out;
  const std::string p = m[1];
  ASSERT_NE(p, "0");
  EXPECT_TRUE(server->WaitForStderr(
      "[Desktop] Headless desktop, not opened: \"http://localhost:" + p + "\"\n", kWait))
      << server->Stderr();
  EXPECT_NE(server->Stderr().find("API server starting on 127.0.0.1:" + p + "\n"),
            std::string::npos)
      << server->Stderr();
  int endpoints = 0;
  for (const std::string& line : lines(out)) {
    if (!line.starts_with("  ")) continue;
    ++endpoints;
    EXPECT_NE(line.find("://localhost:" + p), std::string::npos) << line;
  }
  EXPECT_EQ(endpoints, 9);
  EXPECT_EQ(out.find(":0"), std::string::npos) << out;
  auto status = testsupport::HttpGetOnceUp(std::stoi(p), "/api/status", kWait);
  EXPECT_EQ(status.status, 200);
  stopAndTakeStdout(*server);
}

TEST(ServerStartupTest, MissingGrantsAreReportedOpenedAndExplained) {
  const std::string kAccessibility =
      "⚠️  请在 系统设置 → 隐私与安全 → 辅助功能 中启用 Pelko";
  const std::string kScreen =
      "⚠️  请在 系统设置 → 隐私与安全 → 屏幕录制 中启用 Pelko";
  const std::string kLimited =
      "ℹ️  部分功能将受限运行，授权后重启应用即可完全启用";
  const std::string kAccessibilityPane =
      "\"x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility\"";
  const std::string kScreenPane =
      "\"x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture\"";
  const std::string kDialog =
      "权限申请\nPelko 需要屏幕录制权限才能运行。\n\n"
      "请在随后的系统设置窗口中找到 Pelko 并开启权限，然后重启应用。\n";
  struct Case {
    std::string name;
    std::string headless;
    std::vector<std::string> report;  // the lines between the banner and the display line
    std::vector<std::string> panes;   // opened, in this order
  };
  for (const Case& c : {
           Case{"accessibility missing",
                R"({"accessibility":false})",
                {kAccessibility, kLimited},
                {kAccessibilityPane}},
           Case{"screen recording missing",
                R"({"screen_capture":false})",
                {kScreen, kLimited},
                {kScreenPane}},
           Case{"both missing",
                R"({"accessibility":false,"screen_capture":false})",
                {kAccessibility, kScreen, kLimited},
                {kAccessibilityPane, kScreenPane}},
       }) {
    SCOPED_TRACE(c.name);
    const int port = testsupport::FreePort();
    auto server = start(port, c.headless, {"-shm=false", "-open-browser=false"});
    ASSERT_TRUE(server->WaitForStdout("\nPress Ctrl+C to stop.\n", kWait)) << server->Stderr();
    std::vector<std::string> out = lines(server->Stdout());
    ASSERT_GT(out.size(), 3 + c.report.size());
    EXPECT_EQ(std::vector<std::string>(out.begin() + 3, out.begin() + 3 + c.report.size()),
              c.report);
    EXPECT_EQ(out[3 + c.report.size()].rfind("Display: ", 0), 0u) << server->Stdout();

    // Start-up went on: the capture runs.
    auto status = testsupport::HttpGetOnceUp(port, "/api/status", kWait);
    EXPECT_THAT(status.body, testing::HasSubstr("\"capturing\":true"));

    std::string err = server->Stderr();
    std::vector<size_t> at;
    for (const std::string& pane : c.panes) {
      at.push_back(err.find("[Desktop] Headless desktop, not opened: " + pane + "\n"));
      EXPECT_NE(at.back(), std::string::npos) << pane << "\n" << err;
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << err;
    const bool screenMissing = c.headless.find("screen_capture") != std::string::npos;
    // The dialog comes after the pane; the headless desktop cannot wait for a person.
    size_t dialog = err.find(kDialog);
    EXPECT_EQ(dialog != std::string::npos, screenMissing) << err;
    if (screenMissing) {
      EXPECT_GT(dialog, at.back()) << err;
    }
    (void)stopAndTakeStdout(*server);
  }
}

}  // namespace
