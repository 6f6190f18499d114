// slow_viewer_bench: how old the frames are that a slow viewer of "/ws/frames" sees, beside
// a fast one. The real server binary streams a 1920x1080 Xvfb screen that a painter changes
// at 30 fps; one client reads every message as it comes, the other takes one message every
// two frame intervals (as a busy browser tab does). Each message's age is its arrival time
// minus its "timestamp" (the frame's record time, in milliseconds). Prints p50 and p99 of
// both clients; with PELKO_BASELINE set to another build's pelko binary, of that one too.
// PELKO_BINARY overrides this build's.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "local_http.h"
#include "subprocess.h"
#include "unit/http/ws_client.h"
#include "xvfb_session.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWarmUp = 2s;
constexpr auto kMeasure = 8s;
constexpr auto kFrameInterval = 33ms;

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double Percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))]);
}

// The ages of the messages one client reads in the measured window, in milliseconds.
std::vector<int64_t> Watch(int port, Clock::duration pause, Clock::time_point from,
                           Clock::time_point to) {
  std::vector<int64_t> ages;
  // The server may print its start line a moment before it accepts.
  std::unique_ptr<http::testing::WsClient> client;
  for (const auto deadline = Clock::now() + 5s;;) {
    client = std::make_unique<http::testing::WsClient>(port, "/ws/frames",
                                                       "http://127.0.0.1:" + std::to_string(port));
    if (client->Handshake() == 101) break;
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "the stream handshake failed\n");
      return ages;
    }
    std::this_thread::sleep_for(50ms);
  }
  http::testing::WsClient& ws = *client;
  while (Clock::now() < to) {
    auto frame = ws.Next(5s);
    if (!frame) {
      std::fprintf(stderr, "no message for 5 s\n");
      break;
    }
    if (frame->opcode != 1) continue;
    const int64_t age =
        WallMs() - nlohmann::json::parse(frame->payload)["timestamp"].get<int64_t>();
    if (Clock::now() >= from) ages.push_back(age);
    if (pause > Clock::duration::zero()) std::this_thread::sleep_for(pause);
  }
  return ages;
}

struct Figures {
  double fastP50 = 0, fastP99 = 0, slowP50 = 0, slowP99 = 0;
  size_t fastMessages = 0, slowMessages = 0;
};

std::optional<Figures> Run(const std::string& binary) {
  auto x =
      testsupport::XvfbSession::Start({.width = 1920, .height = 1080, .window_manager = false});
  auto painter = x->Run({PELKO_TEST_BIN_DIR "/pelko-x-painter", "--override", "--texture",
                         "--geometry", "1920x1080+0+0", "--period-ms", "33"});
  if (!painter->ReadLine(10s)) {
    std::fprintf(stderr, "the painter did not start\n");
    return std::nullopt;
  }
  const int port = testsupport::FreePort();
  testsupport::Subprocess::Options server;
  server.argv = {binary, "-port", std::to_string(port), "-open-browser=false", "-fps", "30"};
  server.cwd = "/tmp";
  server.env = {{"PELKO_DESKTOP", "x11"}, {"DISPLAY", x->Display()}};
  auto srv = testsupport::Subprocess::Start(server);
  if (!srv->WaitForStdout("API server started on port", 20s)) {
    std::fprintf(stderr, "the server did not start\n%s\n", srv->Stderr().c_str());
    return std::nullopt;
  }
  const auto from = Clock::now() + kWarmUp, to = from + kMeasure;
  std::vector<int64_t> fast, slow;
  {
    std::jthread a([&] { fast = Watch(port, Clock::duration::zero(), from, to); });
    std::jthread b([&] { slow = Watch(port, 2 * kFrameInterval, from, to); });
  }
  if (fast.empty() || slow.empty()) {
    std::fprintf(stderr, "a client saw no frames\n");
    return std::nullopt;
  }
  return Figures{Percentile(fast, 0.5), Percentile(fast, 0.99),
                 Percentile(slow, 0.5), Percentile(slow, 0.99),
                 fast.size(),           slow.size()};
}

void Print(const char* name, const Figures& f) {
  const double seconds = std::chrono::duration<double>(kMeasure).count();
  std::printf("| %s | %.0f | %.0f | %.1f | %.0f | %.0f | %.1f |\n", name, f.fastP50, f.fastP99,
              static_cast<double>(f.fastMessages) / seconds, f.slowP50, f.slowP99,
              static_cast<double>(f.slowMessages) / seconds);
}

}  // namespace

int main() {
  if (!testsupport::XvfbAvailable()) {
    std::fprintf(stderr, "slow_viewer_bench: Xvfb is not installed\n");
    return 0;
  }
  const char* own = std::getenv("PELKO_BINARY");
  const std::string binary = own && *own ? own : PELKO_BINARY_PATH;
  const char* baseline = std::getenv("PELKO_BASELINE");
  std::optional<Figures> base;
  if (baseline && *baseline) base = Run(baseline);
  const auto mine = Run(binary);
  std::printf(
      "\n| build | fast p50 ms | fast p99 ms | fast msg/s | slow p50 ms | slow p99 ms | slow "
      "msg/s |\n|---|---|---|---|---|---|---|\n");
  if (base) Print("baseline", *base);
  if (mine) Print("this build", *mine);
  return mine ? 0 : 1;
}
