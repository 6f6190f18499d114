// Whole-system figures of the API server: the frame streams at 1920×1080 and 30 frames a
// second with 1, 4 and 16 binary clients and 4 JSON clients (server CPU per captured
// frame, frames delivered per client, capture-to-client latency), and "/api/status" under
// wrk with 16 connections.
//
// The clients run in this process, each on a thread that reads its socket and measures
// its own CPU time, so the server's share is the process's CPU time minus theirs. The
// capturer copies a prepared desktop picture into a new frame record for every frame, as
// a real capture copies its sample once; the 0-client run shows that cost alone.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/server.h"
#include "base/log.h"
#include "base/ticker.h"
#include "capture/capturer_base.h"
#include "desktop/headless/headless_desktop.h"
#include "subprocess.h"
#include "unit/http/raw_conn.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFPS = 30;
constexpr auto kWarmUp = 1s;
constexpr auto kMeasure = 4s;

// Desktop pictures: the headless desktop with a few windows, a quarter of the screen
// covered with fine texture (as text and photos give), different in each picture.
std::vector<std::vector<uint8_t>> Pictures(int count) {
  desktop::HeadlessConfig config;
  config.displays = {desktop::Display{
      .id = 1, .bounds = {0, 0, kWidth, kHeight}, .scale = 1.0, .refresh_rate_hz = 60}};
  for (uint32_t i = 0; i < 4; ++i)
    config.windows.push_back(desktop::Window{
        .id = 10 + i,
        .frame = {100.0 + 220 * i, 80.0 + 120 * i, 900, 600},
        .title = "Window " + std::to_string(i),
        .on_screen = true,
        .owner = desktop::Application{.name = "app", .bundle_id = "org.app", .pid = 1}});
  auto d = desktop::HeadlessDesktop::New(config);
  std::vector<std::vector<uint8_t>> out(count);
  uint32_t seed = 12345;
  for (int n = 0; n < count; ++n) {
    d->RenderInto(desktop::ContentFilter{.display_id = 1}, kWidth, kHeight, true, out[n]);
    for (int y = kHeight / 2; y < kHeight; ++y)
      for (int x = kWidth / 2; x < kWidth; ++x) {
        seed = seed * 1664525u + 1013904223u;
        uint8_t* p = &out[n][(static_cast<size_t>(y) * kWidth + x) * 4];
        const uint8_t v = static_cast<uint8_t>((x * 3 + y * 5 + (seed >> 26)) & 0xFF);
        p[0] = v, p[1] = static_cast<uint8_t>(v / 2 + 60), p[2] = static_cast<uint8_t>(255 - v);
        p[3] = 255;
      }
  }
  return out;
}

// Publishes one prepared picture after another at the configured rate and remembers when
// each frame record was made.
class PictureCapturer final : public capture::CapturerBase {
 public:
  static constexpr size_t kRing = 4096;

  PictureCapturer() : CapturerBase(capture::CaptureConfig{}), pictures_(Pictures(8)) {}
  ~PictureCapturer() override { (void)Stop(); }

  // The record time of frame `n`, as the steady clock's count.
  int64_t RecordedAt(uint64_t n) const { return recorded_[n % kRing].load(); }
  uint64_t Published() const { return published_.load(); }

  capture::DisplayInfo DisplayInfo() const override {
    return {.ID = 1, .Width = kWidth, .Height = kHeight, .ScaleFactor = 1, .RefreshRateHz = 60};
  }
  base::Result<void> ExcludeApp(std::string_view) override { return base::Ok(); }
  std::optional<std::vector<uint32_t>> GetExcludedWindows() const override {
    return std::vector<uint32_t>{};
  }
  base::Result<std::vector<capture::WindowInfo>> ListWindows() override {
    return std::vector<capture::WindowInfo>{};
  }
  base::Result<void> SetExcludedWindows(std::span<const uint32_t>) override { return base::Ok(); }

 private:
  std::vector<CaptureLoop> captureLoops() override {
    return {[this](const base::StopSignal& stop) {
      base::Ticker ticker(std::chrono::nanoseconds(1s) / kFPS);
      while (ticker.Wait(stop)) {
        const uint64_t n = published_.load() + 1;
        const auto& picture = pictures_[n % pictures_.size()];
        auto f = std::make_shared<capture::Frame>();
        f->Width = kWidth;
        f->Height = kHeight;
        f->Stride = kWidth * 4;
        f->Pixels.assign(picture.begin(), picture.end());
        f->Timestamp = base::Time::Now();
        f->FrameNo = n;
        recorded_[n % kRing] = f->Timestamp.mono.time_since_epoch().count();
        publish(std::move(f));
        published_ = n;
      }
    }};
  }

  const std::vector<std::vector<uint8_t>> pictures_;
  std::array<std::atomic<int64_t>, kRing> recorded_{};
  std::atomic<uint64_t> published_ = 0;
};

int64_t ThreadCPUNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int64_t ProcessCPUNanos() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto ns = [](const timeval& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_usec * 1000; };
  return ns(ru.ru_utime) + ns(ru.ru_stime);
}

// One stream client on a thread of its own: it counts whole messages, notes each one's
// latency from the frame's record time, and keeps its own CPU time where others can read it.
class StreamClient {
 public:
  StreamClient(int port, const std::string& path, const PictureCapturer& capturer)
      : conn_(port), capturer_(capturer), binary_(path.ends_with("binary")) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    conn_.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n" +
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
               "Sec-WebSocket-Version: 13\r\nOrigin: " + origin + "\r\n\r\n");
    ok_ = conn_.ReadUntil("\r\n\r\n") && conn_.buffer().starts_with("HTTP/1.1 101");
    conn_.TakeThrough("\r\n\r\n");
    if (ok_) thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }

  bool ok() const { return ok_; }
  uint64_t messages() const { return messages_.load(); }
  int64_t cpu() const { return cpu_.load(); }
  // Latencies of the messages received since the last call, in nanoseconds.
  std::vector<int64_t> TakeLatencies() {
    std::lock_guard lock(mu_);
    return std::exchange(latencies_, {});
  }

 private:
  void Run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto& b = conn_.buffer();
      if (!conn_.ReadAtLeast(2, 200ms)) continue;
      std::size_t header = 2;
      uint64_t len = static_cast<unsigned char>(b[1]) & 0x7F;
      if (len >= 126) {
        const std::size_t extra = len == 126 ? 2 : 8;
        if (!conn_.ReadAtLeast(2 + extra, 1s)) continue;
        len = 0;
        for (std::size_t i = 0; i < extra; ++i)
          len = (len << 8) | static_cast<unsigned char>(b[2 + i]);
        header += extra;
      }
      if (!conn_.ReadAtLeast(header + len, 5s)) continue;
      const int64_t now = Clock::now().time_since_epoch().count();
      const uint64_t frameNo =
          FrameNo(std::string_view(b).substr(header, std::min<uint64_t>(len, 128)));
      conn_.Take(header + len);
      {
        std::lock_guard lock(mu_);
        latencies_.push_back(now - capturer_.RecordedAt(frameNo));
      }
      ++messages_;
      cpu_ = ThreadCPUNanos();
    }
  }

  uint64_t FrameNo(std::string_view head) const {
    if (binary_) {
      uint64_t v = 0;
      for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(head[8 + i]);
      return v;
    }
    const auto at = head.find("\"frame_no\":");
    return at == std::string_view::npos ? 0 : std::strtoull(head.data() + at + 11, nullptr, 10);
  }

  http::testing::RawConn conn_;
  const PictureCapturer& capturer_;
  const bool binary_;
  bool ok_ = false;
  std::atomic<uint64_t> messages_ = 0;
  std::atomic<int64_t> cpu_ = 0;
  std::mutex mu_;
  std::vector<int64_t> latencies_;
  std::jthread thread_;
};

// A running server over a picture capturer.
struct Rig {
  Rig() {
    capturer = std::make_shared<PictureCapturer>();
    server = api::NewServer(capturer, nullptr, 0, nullptr, nullptr);
    if (auto l = server->Listen(); !l) std::abort();
    thread = std::thread([this] { (void)server->Serve(); });
    const std::string addr = server->Addr();
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
  }
  ~Rig() {
    server->Stop();
    thread.join();
    (void)capturer->Stop();
  }
  std::shared_ptr<PictureCapturer> capturer;
  std::unique_ptr<api::Server> server;
  std::thread thread;
  int port = 0;
};

double Percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[static_cast<size_t>(p * (v.size() - 1))]);
}

// Arguments: the number of clients and whether they take the JSON stream.
void BM_FrameStream(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const bool json = state.range(1) != 0;
  base::LogCapture quiet;
  for (auto _ : state) {
    Rig rig;
    if (!rig.capturer->Start(kFPS)) {
      state.SkipWithError("capturer did not start");
      return;
    }
    std::vector<std::unique_ptr<StreamClient>> cs;
    for (int i = 0; i < clients; ++i) {
      cs.push_back(std::make_unique<StreamClient>(
          rig.port, json ? "/ws/frames" : "/ws/frames/binary", *rig.capturer));
      if (!cs.back()->ok()) {
        state.SkipWithError("handshake refused");
        return;
      }
    }
    std::this_thread::sleep_for(kWarmUp);

    auto clientCPU = [&] {
      int64_t sum = 0;
      for (auto& c : cs) sum += c->cpu();
      return sum;
    };
    std::vector<uint64_t> before;
    for (auto& c : cs) {
      before.push_back(c->messages());
      (void)c->TakeLatencies();
    }
    const uint64_t frames0 = rig.capturer->Published();
    const int64_t cpu0 = ProcessCPUNanos(), clients0 = clientCPU();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(kMeasure);
    const int64_t cpu1 = ProcessCPUNanos(), clients1 = clientCPU();
    const uint64_t frames = rig.capturer->Published() - frames0;
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();

    std::vector<int64_t> latencies;
    uint64_t delivered = 0, fewest = UINT64_MAX;
    for (size_t i = 0; i < cs.size(); ++i) {
      const uint64_t got = cs[i]->messages() - before[i];
      delivered += got;
      fewest = std::min(fewest, got);
      auto l = cs[i]->TakeLatencies();
      latencies.insert(latencies.end(), l.begin(), l.end());
    }
    const double serverCPU = static_cast<double>((cpu1 - cpu0) - (clients1 - clients0));
    state.SetIterationTime(seconds);
    state.counters["captured_fps"] = static_cast<double>(frames) / seconds;
    state.counters["server_cpu_ms_per_frame"] = frames ? serverCPU / 1e6 / frames : 0;
    state.counters["server_cpu_pct"] = serverCPU / 1e9 / seconds * 100;
    if (clients > 0) {
      state.counters["frames_per_client"] = static_cast<double>(delivered) / clients / frames;
      state.counters["fewest_per_client"] = static_cast<double>(fewest) / frames;
      state.counters["latency_p50_ms"] = Percentile(latencies, 0.5) / 1e6;
      state.counters["latency_p99_ms"] = Percentile(latencies, 0.99) / 1e6;
    }
    cs.clear();
  }
  state.SetLabel(std::to_string(clients) + (json ? " JSON" : " binary") + " clients, " +
                 std::to_string(kWidth) + "x" + std::to_string(kHeight) + "@" +
                 std::to_string(kFPS));
}
BENCHMARK(BM_FrameStream)
    ->ArgNames({"clients", "json"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({16, 0})
    ->Args({4, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// `name` looked up on PATH; empty when it is not there.
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string candidate = std::string(dirs.substr(0, colon)) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
  }
  return "";
}

// "/api/status" requests per second under wrk: 2 threads, 16 connections, 5 s, with the
// capturer idle (no frame yet), so that the figure is the HTTP path alone.
void BM_StatusUnderWrk(benchmark::State& state) {
  base::LogCapture quiet;
  const std::string wrkPath = OnPath("wrk");
  if (wrkPath.empty()) {
    state.SkipWithError("wrk is not installed (Debian package wrk)");
    return;
  }
  for (auto _ : state) {
    Rig rig;
    testsupport::Subprocess::Options options;
    options.argv = {wrkPath,     "-t2",
                    "-c16",      "-d5s",
                    "--latency", "http://127.0.0.1:" + std::to_string(rig.port) + "/api/status"};
    auto wrk = testsupport::Subprocess::Start(std::move(options));
    auto exit = wrk ? wrk->Wait(30s) : std::nullopt;
    if (!exit || exit->code != 0) {
      state.SkipWithError("wrk failed");
      return;
    }
    const std::string out = wrk->Stdout();
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
      state.counters["requests_per_s"] = std::stod(m[1]);
    for (const auto& [name, label] : {std::pair{"latency_p50", "50%"}, {"latency_p99", "99%"}})
      if (std::regex_search(out, m, std::regex(std::string(label) + R"(\s+([0-9.]+)(us|ms|s))")))
        state.counters[std::string(name) + "_ms"] = std::stod(m[1]) * (m[2] == "us"   ? 1e-3
                                                                       : m[2] == "ms" ? 1
                                                                                      : 1e3);
    if (out.find("Non-2xx") != std::string::npos) state.SkipWithError("non-2xx answers");
    state.SetIterationTime(5);
  }
}
BENCHMARK(BM_StatusUnderWrk)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
