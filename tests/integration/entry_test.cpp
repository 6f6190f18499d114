// The executable's command line, banner and signal handling, run for real.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "local_http.h"
#include "subprocess.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ExitStatus;
using testsupport::FreePort;
using testsupport::Subprocess;
namespace fs = std::filesystem;

// The patience for each start-up wait, each HTTP wait and each process end in this file.
constexpr auto kWait = 10s;

// Puts `exe`, a free port and -open-browser=false ahead of the caller's arguments. A -port passed
// by the caller comes later and is the one the tests expect to take effect:
// ServesTheApiUntilShutdown checks the announced URL against its own port. `headless` becomes
// PELKO_HEADLESS, which the shutdown tests use to slow the headless desktop down.
std::unique_ptr<Subprocess> start(std::vector<std::string> args, std::string exe = PELKO_BINARY,
                                  bool blockStdout = false, std::string headless = "{}") {
  // A port of its own and no browser, so that tests run side by side.
  args.insert(args.begin(), {exe, "-port=" + std::to_string(FreePort()), "-open-browser=false"});
  // The headless desktop, so that no test touches the screen of whoever runs it.
  return Subprocess::Start({.argv = args,
                            .env = {{"PELKO_DESKTOP", "headless"}, {"PELKO_HEADLESS", headless}},
                            .cwd = "",
                            .blockStdout = blockStdout});
}

// A process still running after kWait is a test failure here, not a crash. The caller gets a
// default-constructed ExitStatus, so its own checks on code or signal report the mismatch too.
ExitStatus finish(Subprocess& p) {
  auto status = p.Wait(kWait);
  EXPECT_TRUE(status) << "still running; stdout:\n" << p.Stdout() << "\nstderr:\n" << p.Stderr();
  return status.value_or(ExitStatus{});
}

// InterruptShutsDownInOrder requires standard output to begin with exactly these bytes, box
// characters included.
const char kBanner[] =
    "╔═══════════════════════════════════════════════╗\n"
    "║   Pelko Quorvane — Sablune Motor System       ║\n"
    "╚═══════════════════════════════════════════════╝\n";

TEST(EntryTest, HelpPrintsEveryOptionAndExitsZero) {
  // Both spellings must print the same usage to standard error, with standard output left empty,
  // and exit 0.
  for (const char* h : {"-h", "--help"}) {
    auto p = start({h});
    ExitStatus s = finish(*p);
    EXPECT_FALSE(s.signaled);
    EXPECT_EQ(s.code, 0);
    EXPECT_EQ(p->Stdout(), "");
    // Each fragment is searched for on its own, so the options may appear in any order.
    for (const char* text :
         {"-fps int", "(default 0)", "-port int", "API server port (default 8090)",
          "-backend string", "(default \"sck\")", "-shm bool", "-open-browser bool",
          "-vlm-config string", "-mcp bool",
          "Run as MCP (Model Context Protocol) server on stdio (default false)"})
      EXPECT_NE(p->Stderr().find(text), std::string::npos) << text;
  }
}

// Each case must exit with code 2 before anything starts, and must print its own error line first
// and then the usage text.
TEST(EntryTest, BadOptionsExitTwoAndStartNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const auto& c :
       {Case{{"-nope"}, "flag provided but not defined: -nope\n"},
        Case{{"-port=abc"}, "invalid value \"abc\" for flag -port: parse error\n"}}) {
    auto p = start(c.args);
    ExitStatus s = finish(*p);
    EXPECT_EQ(s.code, 2) << c.error;
    EXPECT_EQ(p->Stdout(), "") << c.error;  // no banner: nothing started
    // rfind with a start position of 0 can only match at offset 0, so this is a starts-with test
    // on the error line.
    EXPECT_EQ(p->Stderr().rfind(c.error, 0), 0u) << p->Stderr();
    EXPECT_NE(p->Stderr().find("Usage of"), std::string::npos);
  }
}

// The order of the start-up lines and the shutdown tail is the contract checked here, not just
// their presence.
TEST(EntryTest, InterruptShutsDownInOrder) {
  auto p = start({"-shm=false"});
  ASSERT_TRUE(p->WaitForStdout("\nPress Ctrl+C to stop.\n", kWait)) << p->Stdout();
  p->Signal(SIGINT);
  ExitStatus s = finish(*p);
  EXPECT_FALSE(s.signaled);
  EXPECT_EQ(s.code, 0);
  std::string out = p->Stdout();
  EXPECT_EQ(out.rfind(kBanner, 0), 0u) << out;
  size_t at = 0;
  // Each search starts where the previous line was found, so the lines must appear in this order.
  // For example, if "Screen capture started at " is found at 200, "Input controller initialized"
  // is looked for only from 200 on.
  for (const char* line :
       {"Screen capture started at ", "Input controller initialized\n",
        "Action guardrails initialized\n", "Frame pipeline initialized (keyframe + PII)\n",
        "\nPress Ctrl+C to stop.\n\nShutting down...\nBye!\n"}) {
    size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " after " << at << " in\n" << out;
    at = found;
  }
  // Nothing may be written after the farewell.
  EXPECT_TRUE(out.ends_with("Bye!\n")) << out;
}

TEST(EntryTest, ServesTheApiUntilShutdown) {
  int port = FreePort();
  auto p = start({"-shm=false", "-port=" + std::to_string(port)});
  ASSERT_TRUE(p->WaitForStdout("Press Ctrl+C to stop.", kWait)) << p->Stderr();
  EXPECT_TRUE(p->WaitForStdout(
      "  └── Pipeline Stats:    http://localhost:" + std::to_string(port) + "/api/pipeline/stats\n",
      kWait));
  // The body must start with the ok status and an uptime field and must report that capture is
  // running.
  std::string status = testsupport::HttpGetOnceUp(port, "/api/status", kWait).body;
  EXPECT_EQ(status.rfind("{\"status\":\"ok\",\"uptime\":", 0), 0u) << status;
  EXPECT_NE(status.find("\"capturing\":true"), std::string::npos) << status;
  p->Signal(SIGINT);
  EXPECT_EQ(finish(*p).code, 0);
}

TEST(EntryTest, APortInUseEndsTheProcess) {
  // The address keeps port 0, so the kernel picks a free port, and getsockname reads back which
  // one. The listener stays open until the child has ended, so the child's own listen on that port
  // fails.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  auto p = start({"-shm=false", "-port=" + std::to_string(port)});
  ExitStatus s = finish(*p);
  close(fd);
  EXPECT_EQ(s.code, 1);
  EXPECT_NE(p->Stderr().find("API server error: listen tcp 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << p->Stderr();
}

// A port beyond 16 bits is refused, not wrapped around to another one, and before the
// endpoint list would announce it.
TEST(EntryTest, APortOutOfRangeEndsTheProcess) {
  // These values cover just past 16 bits, far past it, negative values and the largest int. Each
  // must be refused with the port echoed verbatim, and "-port" and its value are passed as two
  // separate arguments.
  for (const std::string port : {"70001", "65536", "-1", "-65536", "2147483647"}) {
    SCOPED_TRACE(port);
    auto p = start({"-shm=false", "-port", port});
    ExitStatus s = finish(*p);
    EXPECT_FALSE(s.signaled);
    EXPECT_EQ(s.code, 1);
    EXPECT_NE(p->Stderr().find("API server error: listen tcp: address " + port + ": invalid port"),
              std::string::npos)
        << p->Stderr();
    // The refusal comes before the announcement, so no endpoint list names a port that was never
    // bound.
    EXPECT_EQ(p->Stdout().find("API server started on port"), std::string::npos) << p->Stdout();
  }
}

TEST(EntryTest, TerminateAlsoShutsDown) {
  auto p = start({"-shm", "false", "-nope"});  // "false" ends parsing: -nope is never seen
  ASSERT_TRUE(p->WaitForStdout("Press Ctrl+C to stop.", kWait)) << p->Stderr();
  // SIGTERM must take the same path as SIGINT: a clean exit 0 with the farewell line.
  p->Signal(SIGTERM);
  EXPECT_EQ(finish(*p).code, 0);
  EXPECT_NE(p->Stdout().find("Bye!\n"), std::string::npos);
}

// After "Bye!" the process ends at once, whatever still runs: here a connection thread
// in the middle of a pointer move that would take a minute.
TEST(EntryTest, ByeEndsTheProcessWhateverStillRuns) {
  const int port = FreePort();
  auto p = start({"-shm=false", "-port=" + std::to_string(port)});
  ASSERT_TRUE(p->WaitForStdout("Press Ctrl+C to stop.", kWait)) << p->Stderr();
  (void)testsupport::HttpGetOnceUp(port, "/api/status", kWait);

  // A smooth move lasting 60 s, far beyond kWait, so it is surely still running when the signal
  // arrives.
  const std::string body =
      R"({"action":"move","params":{"x":1000,"y":700,"smooth":true,"duration_ms":60000}})";
  const std::string request =
      "POST /api/action HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  // A raw socket is used instead of HttpGet, so the request can be sent without waiting for its
  // reply. The connection is held open until the process has ended.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // The move has begun once the pointer has left where it started.
  bool moving = false;
  for (auto until = std::chrono::steady_clock::now() + kWait;
       !moving && std::chrono::steady_clock::now() < until;) {
    const std::string pos = testsupport::HttpGet(port, "/api/action/mouse").body;
    // An empty body, from a failed request, counts as not moving yet. Any position whose x is no
    // longer 100 counts as moving.
    moving = !pos.empty() && pos.find("\"x\":100,") == std::string::npos;
  }
  ASSERT_TRUE(moving);

  // The process must end within kWait despite the unfinished move, with exit 0 and the farewell as
  // the last output.
  p->Signal(SIGINT);
  ExitStatus s = finish(*p);
  close(fd);
  EXPECT_FALSE(s.signaled);
  EXPECT_EQ(s.code, 0);
  EXPECT_TRUE(p->Stdout().ends_with("\nShutting down...\nBye!\n")) << p->Stdout();
}

// With a platform that takes its time to confirm that capture stopped, the
// shutdown sequence is still running when the next thing happens.
TEST(EntryTest, SecondSignalDuringShutdownForcesExit) {
  // A 2500 ms stop delay keeps the shutdown sequence busy long enough for the second signal to
  // land inside it.
  auto p = start({"-shm=false"}, PELKO_BINARY, false, R"({"stream_stop_delay_ms":2500})");
  ASSERT_TRUE(p->WaitForStdout("Press Ctrl+C to stop.", kWait)) << p->Stderr();
  p->Signal(SIGINT);
  ASSERT_TRUE(p->WaitForStdout("\nShutting down...\n", kWait));
  p->Signal(SIGTERM);
  ExitStatus s = finish(*p);
  EXPECT_EQ(s.code, 1);
  // A forced exit reports code 1, and "Force exit!" follows the shutdown line after a blank line,
  // with no "Bye!".
  EXPECT_TRUE(p->Stdout().ends_with("\nShutting down...\n\nForce exit!\n")) << p->Stdout();
}

TEST(EntryTest, ShutdownThatTakesTooLongIsCutAfterThreeSeconds) {
  // An 8000 ms stop delay outlasts the three-second cutoff but not finish's 10 s wait, so the
  // cutoff is what ends the process.
  auto p = start({"-shm=false"}, PELKO_BINARY, false, R"({"stream_stop_delay_ms":8000})");
  ASSERT_TRUE(p->WaitForStdout("Press Ctrl+C to stop.", kWait)) << p->Stderr();
  p->Signal(SIGINT);
  ExitStatus s = finish(*p);
  EXPECT_EQ(s.code, 1);
  EXPECT_TRUE(p->Stdout().ends_with("\nShutting down...\nShutdown timeout, force exit!\n"))
      << p->Stdout();
}

TEST(EntryTest, SignalDuringStartUpEndsAtOnce) {
  // The banner's write blocks on a full pipe, so the signal surely arrives
  // before the handler exists.
  auto p = start({}, PELKO_BINARY, /*blockStdout=*/true);
  // Gives the process time to reach the blocked write before the signal is sent.
  std::this_thread::sleep_for(100ms);
  p->Signal(SIGINT);
  ExitStatus s = finish(*p);
  // Ended by SIGINT itself rather than by an exit code, which means no handler caught it.
  EXPECT_TRUE(s.signaled);
  EXPECT_EQ(s.signal, SIGINT);
  // The pipe is drained only after the process has ended, so Stdout can be read; it must hold no
  // shutdown line.
  p->UnblockStdout();
  EXPECT_EQ(p->Stdout().find("Shutting down"), std::string::npos);
}

TEST(EntryTest, McpModeEndsWhenItsInputEnds) {
  // With input already at end of file, MCP mode must stop by itself with exit 0, after registering
  // 16 tools and with "Server stopped" as its last line.
  auto p = start({"-mcp", "-shm=false"});  // standard input is /dev/null
  ExitStatus s = finish(*p);
  EXPECT_EQ(s.code, 0);
  EXPECT_EQ(p->Stdout(), "");  // no banner, and the status lines go to standard error
  EXPECT_NE(p->Stderr().find("[MCP] Registered 16 tools"), std::string::npos);
  EXPECT_TRUE(p->Stderr().ends_with("[MCP] Server stopped\n")) << p->Stderr();
}

// A temporary application bundle holding a copy of the executable.
class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name carries the process id, so test binaries running side by side get
    // separate roots. Leftovers from an earlier run are removed first.
    root_ = fs::temp_directory_path() / ("pelko-bundle-" + std::to_string(getpid()));
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Places the executable at <root>/<bundle>/<contents>/<macos>/pelko.
  fs::path makeBundle(const std::string& bundle, const std::string& contents,
                      const std::string& macos, bool withConfig) {
    fs::path c = root_ / bundle / contents;
    fs::create_directories(c / macos);
    fs::copy_file(PELKO_BINARY, c / macos / "pelko");
    // The copied executable needs its libraries from a Frameworks directory beside it;
    // frameworks_test shows it does not start without one.
    fs::create_directory_symlink(PELKO_FRAMEWORKS, c / "Frameworks");
    if (withConfig) {
      fs::create_directories(c / "Resources");
      std::ofstream(c / "Resources" / "vlm-config.json") << "{\"providers\":[]}";
    }
    return c / macos / "pelko";
  }

  // Runs `exe` in server mode and returns its standard error after shutdown.
  std::string runAndStop(const fs::path& exe) {
    // Started through start(), so this also gets a free port, no browser and the headless desktop.
    auto p = start({"-shm=false"}, exe.string());
    EXPECT_TRUE(p->WaitForStdout("Press Ctrl+C to stop.", kWait)) << p->Stderr();
    p->Signal(SIGINT);
    EXPECT_EQ(finish(*p).code, 0);
    return p->Stderr();
  }

  fs::path root_;
};

TEST_F(BundleTest, ConfigFoundThroughASymlinkIntoTheBundle) {
  // A complete bundle whose executable is reached only through a symlink placed outside it.
  fs::path exe = makeBundle("X.app", "Contents", "MacOS", true);
  fs::create_directories(root_ / "elsewhere");
  fs::path link = root_ / "elsewhere" / "pelko";
  fs::create_symlink(exe, link);
  // The expected path is built from the canonical root, so the message must name the config inside
  // the real bundle, not a path under "elsewhere".
  std::string expected =
      "[Bundle] Found VLM config: " +
      (fs::canonical(root_) / "X.app/Contents/Resources/vlm-config.json").string();
  EXPECT_NE(runAndStop(link).find(expected), std::string::npos);
}

TEST_F(BundleTest, NoConfigOutsideAProperBundle) {
  struct Case {
    std::string bundle, contents, macos;
    bool withConfig;
  };
  // The first case has no config file. Each of the other three breaks one naming rule: no .app
  // suffix, a directory other than Contents, or one other than MacOS.
  for (const auto& c :
       {Case{"X.app", "Contents", "MacOS", false}, Case{"X", "Contents", "MacOS", true},
        Case{"X.app", "Stuff", "MacOS", true}, Case{"X.app", "Contents", "bin", true}}) {
    // copy_file fails when its destination exists, so each case starts from an empty root.
    fs::remove_all(root_);
    std::string err = runAndStop(makeBundle(c.bundle, c.contents, c.macos, c.withConfig));
    EXPECT_EQ(err.find("[Bundle]"), std::string::npos)
        << c.bundle << "/" << c.contents << "/" << c.macos;
  }
}

TEST_F(BundleTest, ExplicitConfigSkipsTheBundle) {
  fs::path exe = makeBundle("X.app", "Contents", "MacOS", true);
  // The explicit path does not exist, yet start-up must still finish and the bundle config must
  // not be looked for.
  auto p = start({"-shm=false", "-vlm-config=/nonexistent.json"}, exe.string());
  ASSERT_TRUE(p->WaitForStdout("Press Ctrl+C to stop.", kWait));
  p->Signal(SIGINT);
  EXPECT_EQ(finish(*p).code, 0);
  EXPECT_EQ(p->Stderr().find("[Bundle]"), std::string::npos);
}

}  // namespace
