// Attacks by concurrent actions: two allowed requests sent together over any two roads of
// remote control must not make a chord the guardrails refuse, and one action's typed text
// must not carry another's keys. Judged by a real X client on Xvfb + openbox.

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "pelko_fixture.h"
#include "unit/http/ws_client.h"
#include "xvfb_session.h"

namespace adversarial {
namespace {

using http::testing::WsClient;

// The executable on the X display `display`, in a folder of its own.
class XPelko {
 public:
  explicit XPelko(const std::string& display)
      : dir_(fs::temp_directory_path() /
             ("pelko-adversarial-keys-" + std::to_string(getpid()) + "-" + std::to_string(port))) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "vlm-config.json") << R"({"providers":[]})";
    auto env = HeadlessEnv(dir_);
    env["PELKO_DESKTOP"] = "x11";
    env["DISPLAY"] = display;
    p_ = Subprocess::Start(
        {.argv = {PELKO_BINARY, "-port=" + std::to_string(port), "-open-browser=false",
                  "-shm=false", "-vlm-config=" + (dir_ / "vlm-config.json").string()},
         .env = env,
         .cwd = dir_.string()});
    EXPECT_TRUE(p_->WaitForStdout("Press Ctrl+C to stop.", kWait)) << p_->Stderr();
    EXPECT_EQ(testsupport::HttpGetOnceUp(port, "/api/status", kWait).status, 200);
  }
  ~XPelko() {
    p_->Stop();
    fs::remove_all(dir_);
  }
  const int port = testsupport::FreePort();

 private:
  fs::path dir_;
  std::unique_ptr<Subprocess> p_;
};

// One way of sending an action.
enum class Road { kRest, kBatch, kControl };

std::string Name(Road r) {
  return r == Road::kRest ? "REST" : r == Road::kBatch ? "batch" : "control";
}

// Sends `action` with `params` down `road` and waits for its answer.
void Send(Road road, int port, const std::string& action, const std::string& params) {
  const std::string one = R"({"action":")" + action + R"(","params":)" + params + "}";
  switch (road) {
    case Road::kRest:
      (void)HttpRequest("POST", port, "/api/action", one);
      break;
    case Road::kBatch:
      (void)HttpRequest("POST", port, "/api/action/batch", "[" + one + "]");
      break;
    case Road::kControl: {
      WsClient ws(port, "/ws/control", "http://127.0.0.1:" + std::to_string(port));
      if (ws.Handshake() != 101) return;
      (void)ws.SendText(R"({"type":"command","action":")" + action + R"(","params":)" + params +
                        "}");
      (void)ws.Next(kWait);
      break;
    }
  }
}

// The modifier state of every press of keysym `sym` the probe reported.
std::vector<unsigned> StatesOf(const std::string& out, const std::string& sym) {
  std::vector<unsigned> states;
  for (const std::string& line : Lines(out)) {
    if (!line.starts_with("key press keysym=" + sym + " ")) continue;
    const auto at = line.find("state=0x");
    states.push_back(static_cast<unsigned>(std::stoul(line.substr(at + 8), nullptr, 16)));
  }
  return states;
}

// An X server with a probe window that has the keyboard focus, and the server on it.
struct Stage {
  std::unique_ptr<testsupport::XvfbSession> x = testsupport::XvfbSession::Start();
  XPelko pelko{x->Display()};
  std::unique_ptr<Subprocess> probe;

  Stage() {
    probe = x->Run(
        {PELKO_TEST_BIN_DIR "/pelko-x-probe", "--title", "keys", "--geometry", "400x300+100+100"});
    auto ready = probe->ReadLine(kWait);
    EXPECT_TRUE(ready && ready->starts_with("ready")) << ready.value_or("(nothing)");
    // The keyboard focus: a click inside the client area.
    for (int i = 0; i < 50 && !probe->WaitForStdout("button release", 100ms); ++i)
      (void)HttpRequest("POST", pelko.port, "/api/action",
                        R"({"action":"click","params":{"x":300,"y":300}})");
  }
  // The probe's report once `count` presses of `sym` are in (or the wait is over).
  std::string Once(const std::string& sym, size_t count) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (StatesOf(probe->Stdout(), sym).size() < count &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(200ms);
    return probe->Stdout();
  }
};

// The X modifier bits of Shift, Control, Alt (Mod1) and Super (Mod4).
constexpr unsigned kShift = 0x1, kControl = 0x4, kModifiers = kShift | kControl | 0x8 | 0x40;

// A = hotkey holding Command six times and pressing F, B = Q sent 60 ms later. Alone each
// is allowed; mixed they would be Cmd+Q (Control+Q here). And text typed while another
// action holds Shift keeps its own case.
TEST(ConcurrentKeysAdversarialTest, TwoActionsNeverMixTheirKeys) {
  if (!testsupport::XvfbAvailable()) GTEST_SKIP() << "Xvfb is not installed";
  Stage stage;
  const int port = stage.pelko.port;
  const std::vector<std::pair<Road, Road>> pairs = {
      {Road::kRest, Road::kControl}, {Road::kControl, Road::kControl}, {Road::kBatch, Road::kRest},
      {Road::kRest, Road::kRest},    {Road::kControl, Road::kBatch},
  };
  for (const auto& [a, b] : pairs) {
    SCOPED_TRACE(Name(a) + " then " + Name(b));
    std::thread first([&, a = a] { Send(a, port, "hotkey", "{\"keys\":[55,55,55,55,55,55,3]}"); });
    std::this_thread::sleep_for(60ms);
    std::thread second([&, b = b] { Send(b, port, "hotkey", "{\"keys\":[12]}"); });
    first.join();
    second.join();
    std::thread typing([&, a = a] { Send(a, port, "type", R"({"text":"qqqqqq"})"); });
    std::this_thread::sleep_for(60ms);
    std::thread shift([&, b = b] { Send(b, port, "hotkey", "{\"keys\":[56,56,56,56,56,56,0]}"); });
    typing.join();
    shift.join();
  }
  // Every chord's A (a with Shift) is in once the last one is.
  const std::string out = stage.Once("0x41", pairs.size());
  const auto qs = StatesOf(out, "0x71");
  EXPECT_EQ(qs.size(), pairs.size() * 7) << out;
  for (unsigned state : qs) EXPECT_EQ(state & kModifiers, 0u) << out;
  // The F of each chord still had its Controls.
  for (unsigned state : StatesOf(out, "0x66")) EXPECT_NE(state & kControl, 0u) << out;
}

// The MCP server beside the API server on one display: a shortcut the gateway approves at
// once (copy, Cmd+C) and a Q sent meanwhile over REST never make Cmd+Q between them.
TEST(ConcurrentKeysAdversarialTest, AnMCPServerBesideTheServerNeverMixesKeysWithIt) {
  if (!testsupport::XvfbAvailable()) GTEST_SKIP() << "Xvfb is not installed";
  Stage stage;
  const fs::path fifo =
      fs::temp_directory_path() / ("pelko-adversarial-mcp-in-" + std::to_string(getpid()));
  fs::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int in = open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // open for the child's read too
  ASSERT_GE(in, 0);
  auto env = HeadlessEnv(fs::temp_directory_path());
  env["PELKO_DESKTOP"] = "x11";
  env["DISPLAY"] = stage.x->Display();
  auto mcp = Subprocess::Start({.argv = {PELKO_BINARY, "-mcp"},
                                .env = env,
                                .quietStderr = true,
                                .stdinPath = fifo.string()});
  const auto send = [&](const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(write(in, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  };
  send(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  ASSERT_TRUE(mcp->ReadLine(kWait));
  constexpr int kRounds = 12;
  for (int i = 0; i < kRounds; ++i) {
    send(
        R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) +
        R"(,"method":"tools/call","params":{"name":"macos_shortcut","arguments":{"action":"copy"}}})");
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + 5 * i));
    Send(Road::kRest, stage.pelko.port, "hotkey", "{\"keys\":[12]}");
    ASSERT_TRUE(mcp->ReadLine(kWait));
  }
  const std::string out = stage.Once("0x71", kRounds);
  const auto qs = StatesOf(out, "0x71");
  EXPECT_EQ(qs.size(), static_cast<size_t>(kRounds)) << out;
  for (unsigned state : qs) EXPECT_EQ(state & kModifiers, 0u) << out;
  close(in);
  mcp->Stop();
  fs::remove(fifo);
}

}  // namespace
}  // namespace adversarial
