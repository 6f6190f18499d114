// pelko-soak: the real server under a long, mixed load, as `make soak` runs it. The binary
// runs on a private Xvfb (a painter keeps part of the screen changing) with a fake model
// service behind it, and for SOAK_SECONDS (600 by default) it gets
//   - 16 frame-stream clients, two of which never read;
//   - 200 requests a second: status, display, capture, harmless actions (moves without a
//     path, scrolls), chat (whole and streamed) and, on a line of their own, provider
//     changes (add, activate, activate back, delete);
//   - 60 long smooth moves whose clients hang up after a moment;
//   - a slowloris of 50 sockets that send their request head a byte at a time.
// It samples the server's resident memory and thread count every second and asserts, after
// a warm-up: both stay flat, every reading client gets its frames throughout, no reply is a
// 5xx (but the 503 at the connection cap), no slowloris socket outlives the head deadline
// by much, and SIGTERM at the end ends the process within 3 s with "Bye!". Prints a short
// summary; the exit status is 1 when an assertion failed.

#include <fmt/core.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "local_http.h"
#include "subprocess.h"
#include "support/fake_model_service.h"
#include "unit/http/raw_conn.h"
#include "xvfb_session.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kFrameClients = 16;
constexpr int kStalledClients = 2;
constexpr int kRequestsPerSecond = 200;
constexpr int kProviderChangesPerSecond = 2;
constexpr int kWorkers = 15;  // the requests but the provider changes
constexpr int kAbandonedActions = 60;
constexpr int kSlowloris = 50;
constexpr int kWidth = 1280, kHeight = 800;
constexpr auto kExitBound = 3s;
// A window in which every reading client must get a share of the captured frames.
constexpr auto kFrameWindow = 10s;

// ---- a small HTTP/1.1 client over one kept-alive connection ----

struct Reply {
  int status = 0;  // 0: no reply (connection lost, timeout)
  std::string body;
};

// Reads a chunked body from `c` after its head; false when it breaks off.
bool ReadChunked(http::testing::RawConn& c, std::string& body) {
  for (;;) {
    if (!c.ReadUntil("\r\n", 30s)) return false;
    const std::string sizeLine = c.TakeThrough("\r\n");
    const std::size_t size = std::strtoul(sizeLine.c_str(), nullptr, 16);
    if (!c.ReadAtLeast(size + 2, 30s)) return false;
    body += c.Take(size);
    c.Take(2);
    if (size == 0) return true;
  }
}

class Client {
 public:
  explicit Client(int port) : port_(port) {}

  Reply Send(std::string_view method, std::string_view path, std::string_view body = {}) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!conn_ || conn_->eof()) conn_ = std::make_unique<http::testing::RawConn>(port_);
      const bool fresh = attempt == 1 || requestsOnConn_ == 0;
      std::string req = fmt::format(
          "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
          "Content-Length: {}\r\n\r\n",
          method, path, port_, body.size());
      req += body;
      if (!conn_->connected() || !conn_->Send(req) || !conn_->ReadUntil("\r\n\r\n", 30s)) {
        conn_.reset();
        requestsOnConn_ = 0;
        if (fresh) return {};
        continue;  // a kept-alive connection the server had closed: once more on a new one
      }
      ++requestsOnConn_;
      return ReadReply();
    }
    return {};
  }

 private:
  Reply ReadReply() {
    const std::string head = conn_->TakeThrough("\r\n\r\n");
    Reply r;
    r.status = std::atoi(head.substr(9, 3).c_str());
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    bool ok = true;
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      ok = ReadChunked(*conn_, r.body);
    } else if (const auto at = lower.find("content-length:"); at != std::string::npos) {
      const std::size_t n = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
      ok = conn_->ReadAtLeast(n, 30s);
      if (ok) r.body = conn_->Take(n);
    }
    if (!ok || lower.find("connection: close") != std::string::npos) {
      conn_.reset();
      requestsOnConn_ = 0;
    }
    return r;
  }

  const int port_;
  std::unique_ptr<http::testing::RawConn> conn_;
  int requestsOnConn_ = 0;
};

// ---- figures ----

struct Sample {
  double seconds = 0;  // since the load began
  double rssMB = 0;
  int threads = 0;
};

std::optional<Sample> ReadSample(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  if (!in) return std::nullopt;
  Sample s;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) s.rssMB = std::stod(line.substr(6)) / 1024.0;
    if (line.starts_with("Threads:")) s.threads = std::stoi(line.substr(8));
  }
  return s;
}

// Replies by kind of request and status.
class Tally {
 public:
  void Add(const std::string& kind, const Reply& r, double at) {
    std::lock_guard lock(mu_);
    ++counts_[kind][r.status];
    if (r.status >= 500 &&
        !(r.status == 503 && r.body.find("too many connections") != std::string::npos)) {
      if (bad_.size() < 10)
        bad_.push_back(fmt::format("{} {} at {:.1f} s: {}", kind, r.status, at,
                                   r.body.substr(0, r.body.find_last_not_of('\n') + 1)));
    }
  }
  std::map<std::string, std::map<int, long>> Counts() const {
    std::lock_guard lock(mu_);
    return counts_;
  }
  std::vector<std::string> Bad() const {
    std::lock_guard lock(mu_);
    return bad_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<int, long>> counts_;
  std::vector<std::string> bad_;
};

// ---- the load ----

struct Soak {
  int port = 0;
  std::string modelURL;
  Clock::time_point start;
  Clock::time_point end;
  std::atomic<bool> counting{true};
  std::atomic<bool> stop{false};
  Tally tally;
  std::atomic<long> requests{0};
  std::atomic<long> abandoned{0};
  std::atomic<long> lorisCuts{0};
  std::atomic<double> lorisLongestSeconds{0};

  double Since(Clock::time_point t) const {
    return std::chrono::duration<double>(t - start).count();
  }
  bool Running() const { return !stop && Clock::now() < end; }
  void Count(const std::string& kind, const Reply& r) {
    if (!counting) return;
    ++requests;
    tally.Add(kind, r, Since(Clock::now()));
  }
};

// One request of the mixed load; `n` picks its kind.
void MixedRequest(Soak& s, Client& c, long n) {
  static constexpr std::array<const char*, 20> kPattern = {
      "status", "capture", "action", "chat",   "status",  "display", "action",
      "chat",   "status",  "status", "action", "stream",  "capture", "health",
      "status", "action",  "chat",   "status", "capture", "stream"};
  const std::string kind = kPattern[static_cast<std::size_t>(n) % kPattern.size()];
  Reply r;
  if (kind == "status") {
    r = c.Send("GET", "/api/status");
  } else if (kind == "display") {
    r = c.Send("GET", "/api/display");
  } else if (kind == "health") {
    r = c.Send("GET", "/api/vlm/health");
  } else if (kind == "capture") {
    r = c.Send("GET", "/api/capture/once");
  } else if (kind == "action") {
    // Harmless on the private display: the pointer jumps about, the wheel turns.
    if (n % 2 == 0) {
      r = c.Send("POST", "/api/action",
                 fmt::format(R"({{"action":"move","params":{{"x":{},"y":{}}}}})",
                             100 + n * 37 % (kWidth - 200), 100 + n * 53 % (kHeight - 200)));
    } else {
      r = c.Send("POST", "/api/action",
                 fmt::format(R"({{"action":"scroll","params":{{"x":400,"y":300,"delta_y":{}}}}})",
                             n % 4 == 1 ? 3 : -3));
    }
  } else {
    r = c.Send("POST", "/v1/chat/completions",
               fmt::format(R"({{"model":"soak","stream":{},"messages":[{{"role":"user",)"
                           R"("content":"request {}"}}]}})",
                           kind == "stream", n));
  }
  s.Count(kind, r);
}

void Worker(Soak& s, int index) {
  Client c(s.port);
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(kWorkers) / kRequestsPerSecond));
  auto next = s.start + period * index / kWorkers;
  for (long n = index; s.Running(); n += kWorkers) {
    std::this_thread::sleep_until(next);
    next += period;
    if (!s.Running()) break;
    MixedRequest(s, c, n);
  }
}

// Add, activate, activate back and delete a second provider that answers like the first.
void ProviderChanges(Soak& s) {
  Client c(s.port);
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / kProviderChangesPerSecond));
  auto next = s.start;
  for (long n = 0; s.Running(); ++n) {
    std::this_thread::sleep_until(next);
    next += period;
    Reply r;
    switch (n % 4) {
      case 0:
        r = c.Send("POST", "/api/config/providers",
                   fmt::format(R"({{"name":"soak-b","type":"openai","endpoint":"{}",)"
                               R"("model":"soak-b"}})",
                               s.modelURL));
        break;
      case 1:
        r = c.Send("PATCH", "/api/config/providers/soak-b");
        break;
      case 2:
        r = c.Send("PATCH", "/api/config/providers/default");
        break;
      case 3:
        r = c.Send("DELETE", "/api/config/providers/soak-b");
        break;
    }
    s.Count("provider", r);
  }
}

// Long smooth moves whose clients hang up a moment after sending them.
void AbandonedActions(Soak& s) {
  const auto total = s.end - s.start;
  for (int i = 0; i < kAbandonedActions && s.Running(); ++i) {
    std::this_thread::sleep_until(s.start + total * i / kAbandonedActions);
    http::testing::RawConn conn(s.port);
    const std::string body = fmt::format(
        R"({{"action":"move","params":{{"x":{},"y":{},"smooth":true,"duration_ms":60000}}}})",
        200 + i * 10, 150 + i * 5);
    conn.Send(
        fmt::format("POST /api/action HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                    "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                    s.port, body.size(), body));
    std::this_thread::sleep_for(300ms);
    ++s.abandoned;
  }  // each connection closes here, the move still running
}

// One slowloris socket: a request head a byte every two seconds, again when it is cut.
void Slowloris(Soak& s, int index) {
  std::this_thread::sleep_for(std::chrono::milliseconds(200 * index));
  const std::string head = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  while (s.Running()) {
    http::testing::RawConn conn(s.port);
    if (!conn.connected()) {
      std::this_thread::sleep_for(1s);
      continue;
    }
    const auto opened = Clock::now();
    bool cut = !conn.Send(head);
    while (!cut && s.Running()) {
      // Sleeps two seconds unless the server closes first.
      if (conn.ReadToEOF(2s)) break;
      if (conn.eof() || !conn.Send("a")) break;
    }
    if (!s.Running()) return;
    ++s.lorisCuts;
    const double lived = std::chrono::duration<double>(Clock::now() - opened).count();
    double seen = s.lorisLongestSeconds;
    while (lived > seen && !s.lorisLongestSeconds.compare_exchange_weak(seen, lived)) {
    }
  }
}

// A frame-stream client; a stalled one completes the handshake and never reads again.
class FrameClient {
 public:
  FrameClient(int port, std::string path, bool stalled) : stalled_(stalled) {
    conn_ = std::make_unique<http::testing::RawConn>(port);
    conn_->Send(
        fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:{}\r\n\r\n",
                    path, port, port));
    ok_ = conn_->ReadUntil("\r\n\r\n") && conn_->buffer().starts_with("HTTP/1.1 101");
    if (!ok_) refusal_ = conn_->buffer().substr(0, 200);
    conn_->TakeThrough("\r\n\r\n");
  }

  bool ok() const { return ok_; }
  const std::string& refusal() const { return refusal_; }
  bool stalled() const { return stalled_; }

  // Reads messages until `s` stops, counting them per second since the start.
  void Run(const Soak& s) {
    while (!s.stop) {
      auto& b = conn_->buffer();
      if (!conn_->ReadAtLeast(2, 200ms)) {
        if (conn_->eof()) return;
        continue;
      }
      std::size_t header = 2;
      uint64_t len = static_cast<unsigned char>(b[1]) & 0x7F;
      if (len >= 126) {
        const std::size_t extra = len == 126 ? 2 : 8;
        if (!conn_->ReadAtLeast(2 + extra, 5s)) continue;
        len = 0;
        for (std::size_t i = 0; i < extra; ++i)
          len = (len << 8) | static_cast<unsigned char>(b[2 + i]);
        header += extra;
      }
      if (!conn_->ReadAtLeast(header + len, 10s)) continue;
      conn_->Take(header + len);
      const auto second = static_cast<std::size_t>(std::max(0.0, s.Since(Clock::now())));
      std::lock_guard lock(mu_);
      if (perSecond_.size() <= second) perSecond_.resize(second + 1);
      ++perSecond_[second];
    }
  }

  long FramesBetween(std::size_t from, std::size_t to) const {
    std::lock_guard lock(mu_);
    long n = 0;
    for (std::size_t i = from; i < to && i < perSecond_.size(); ++i) n += perSecond_[i];
    return n;
  }

 private:
  std::unique_ptr<http::testing::RawConn> conn_;
  const bool stalled_;
  bool ok_ = false;
  std::string refusal_;
  mutable std::mutex mu_;
  std::vector<long> perSecond_;
};

}  // namespace

int main() {
  const char* secondsEnv = std::getenv("SOAK_SECONDS");
  const int seconds = secondsEnv && *secondsEnv ? std::atoi(secondsEnv) : 600;
  if (seconds < 30) {
    std::fprintf(stderr, "pelko-soak: SOAK_SECONDS must be 30 or more\n");
    return 2;
  }
  if (!testsupport::XvfbAvailable()) {
    std::fprintf(stderr, "pelko-soak: Xvfb is not installed\n");
    return 2;
  }
  const char* own = std::getenv("PELKO_BINARY");
  const std::string binary = own && *own ? own : PELKO_BINARY_PATH;
  const auto warmUp = std::chrono::seconds(std::clamp(seconds / 5, 10, 60));

  testsupport::FakeModelService model([](testsupport::Exchange& ex) {
    if (ex.request.body.find(R"("stream":true)") != std::string::npos) {
      ex.StartChunked(200, "text/event-stream");
      ex.Send("data: " + testsupport::OpenAIStreamLine("a soak") + "\n\n");
      ex.Send("data: " + testsupport::OpenAIStreamLine("", "stop") + "\n\n");
      ex.Send("data: [DONE]\n\n");
      ex.EndChunked();
      return;
    }
    ex.Reply(200, testsupport::OpenAIChatBody("a soak"));
  });
  model.SetRecording(false);

  auto x = testsupport::XvfbSession::Start(
      {.width = kWidth, .height = kHeight, .window_manager = false});
  auto painter = x->Run({PELKO_TEST_BIN_DIR "/pelko-x-painter", "--override", "--geometry",
                         "320x200+40+40", "--period-ms", "50"});
  if (!painter->ReadLine(10s)) {
    std::fprintf(stderr, "pelko-soak: the painter did not start\n");
    return 2;
  }

  const auto dir = std::filesystem::temp_directory_path() / fmt::format("pelko-soak-{}", getpid());
  std::filesystem::create_directories(dir);
  Soak s;
  s.port = testsupport::FreePort();
  s.modelURL = model.URL() + "/v1";
  testsupport::Subprocess::Options o;
  o.argv = {binary, "-port",     std::to_string(s.port), "-open-browser=false", "-fps",
            "10",   "-shm=false"};
  o.cwd = dir;
  o.env = {{"PELKO_DESKTOP", "x11"},
           {"DISPLAY", x->Display()},
           {"VLM_API_BASE", s.modelURL},
           {"VLM_MODEL", "soak"},
           {"VLM_CONFIG_PATH", (dir / "vlm-config.json").string()}};
  auto srv = testsupport::Subprocess::Start(o);
  if (!srv->WaitForStdout("Press Ctrl+C to stop.", 20s)) {
    std::fprintf(stderr, "pelko-soak: the server did not start\n%s\n", srv->Stderr().c_str());
    return 2;
  }
  // The start line may come a moment before the server accepts, and capture before the
  // first frame answers "no frame available": the load begins with the first frame.
  bool up = false;
  for (const auto deadline = Clock::now() + 20s; !up && Clock::now() < deadline;) {
    up = testsupport::HttpGetOnceUp(s.port, "/api/capture/once", 10s).status == 200;
    if (!up) std::this_thread::sleep_for(100ms);
  }
  if (!up) {
    std::fprintf(stderr, "pelko-soak: the server shows no frame\n");
    return 2;
  }
  std::printf("pelko-soak: %d s on %s (port %d), warm-up %lld s\n", seconds, x->Display().c_str(),
              s.port, static_cast<long long>(warmUp.count()));
  std::fflush(stdout);

  std::vector<std::unique_ptr<FrameClient>> frames;
  for (int i = 0; i < kFrameClients; ++i) {
    frames.push_back(std::make_unique<FrameClient>(
        s.port, i % 2 ? "/ws/frames" : "/ws/frames/binary", i < kStalledClients));
    if (!frames.back()->ok()) {
      std::fprintf(stderr, "pelko-soak: frame client %d was refused: %s\n", i,
                   frames.back()->refusal().c_str());
      return 2;
    }
  }

  s.start = Clock::now();
  s.end = s.start + std::chrono::seconds(seconds);
  std::vector<std::jthread> threads;
  for (auto& f : frames)
    if (!f->stalled()) threads.emplace_back([&s, &f] { f->Run(s); });
  for (int i = 0; i < kWorkers; ++i) threads.emplace_back([&s, i] { Worker(s, i); });
  threads.emplace_back([&s] { ProviderChanges(s); });
  threads.emplace_back([&s] { AbandonedActions(s); });
  for (int i = 0; i < kSlowloris; ++i) threads.emplace_back([&s, i] { Slowloris(s, i); });

  // Samples, and the frames captured in each second (from "frame_no" of /api/status).
  std::vector<Sample> samples;
  std::vector<long> frameNo;
  Client status(s.port);
  while (Clock::now() < s.end) {
    const auto tick = s.start + std::chrono::seconds(samples.size() + 1);
    std::this_thread::sleep_until(tick);
    auto sample = ReadSample(srv->Pid());
    if (!sample) break;  // the server is gone
    sample->seconds = s.Since(Clock::now());
    samples.push_back(*sample);
    const Reply r = status.Send("GET", "/api/status");
    const auto at = r.body.find("\"frame_no\":");
    frameNo.push_back(at == std::string::npos ? -1 : std::atol(r.body.c_str() + at + 11));
    if (samples.size() % 30 == 0) {
      std::printf("  %4.0f s: rss %.1f MB, %d threads, %ld requests\n", sample->seconds,
                  sample->rssMB, sample->threads, s.requests.load());
      std::fflush(stdout);
    }
  }

  // The end: SIGTERM with every stream and slowloris socket still open.
  s.counting = false;
  const auto termAt = Clock::now();
  srv->Signal(SIGTERM);
  const auto exit = srv->Wait(kExitBound + 2s);
  const double exitSeconds = std::chrono::duration<double>(Clock::now() - termAt).count();
  s.stop = true;
  threads.clear();

  // ---- assertions ----
  std::vector<std::string> failures;
  auto fail = [&](std::string text) { failures.push_back(std::move(text)); };
  const auto warm = static_cast<std::size_t>(warmUp.count());
  if (samples.size() < warm + 10) {
    fail(fmt::format("the server ended early, after {} s", samples.size()));
  } else {
    // Flat: the last fifth after the warm-up against the first fifth.
    const std::size_t n = samples.size() - warm, fifth = std::max<std::size_t>(n / 5, 5);
    auto median = [&](std::size_t from, auto field) {
      std::vector<double> v;
      for (std::size_t i = from; i < from + fifth && i < samples.size(); ++i)
        v.push_back(field(samples[i]));
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    auto rss = [](const Sample& x) { return x.rssMB; };
    auto thr = [](const Sample& x) { return static_cast<double>(x.threads); };
    const double rss0 = median(warm, rss), rss1 = median(samples.size() - fifth, rss);
    const double thr0 = median(warm, thr), thr1 = median(samples.size() - fifth, thr);
    std::printf("resident memory %.1f MB -> %.1f MB, threads %.0f -> %.0f (medians)\n", rss0, rss1,
                thr0, thr1);
    if (rss1 > rss0 * 1.10 + 8)
      fail(fmt::format("resident memory grew {:.1f} -> {:.1f} MB", rss0, rss1));
    if (thr1 > thr0 + 8) fail(fmt::format("threads grew {:.0f} -> {:.0f}", thr0, thr1));

    // Every reading client gets at least half of what was captured in each window.
    const auto window = static_cast<std::size_t>(std::chrono::seconds(kFrameWindow).count());
    long fewest = -1;
    for (std::size_t from = warm; from + window <= frameNo.size(); from += window) {
      const long a = frameNo[from - 1], b = frameNo[from + window - 1];
      if (a < 0 || b < 0) continue;
      const long captured = b - a;
      for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i]->stalled()) continue;
        const long got = frames[i]->FramesBetween(from, from + window);
        fewest = fewest < 0 ? got : std::min(fewest, got);
        if (got * 2 < captured || got == 0)
          fail(fmt::format("frame client {} got {} of {} frames in {}-{} s", i, got, captured, from,
                           from + window));
      }
    }
    std::printf("frames captured %ld, fewest a reading client got in %zu s: %ld\n",
                frameNo.back() - frameNo[warm - 1], window, fewest);
  }
  const auto counts = s.tally.Counts();
  for (const auto& [kind, byStatus] : counts) {
    std::string line = "  " + kind + ":";
    for (const auto& [code, n] : byStatus)
      line += fmt::format(" {}x{}", code == 0 ? "lost" : std::to_string(code), n);
    std::printf("%s\n", line.c_str());
  }
  std::printf(
      "requests %ld (%.0f/s), abandoned long moves %ld, slowloris cuts %ld (longest %.1f s)\n",
      s.requests.load(), static_cast<double>(s.requests) / seconds, s.abandoned.load(),
      s.lorisCuts.load(), s.lorisLongestSeconds.load());
  for (const auto& b : s.tally.Bad()) fail("5xx: " + b);
  if (s.requests < static_cast<long>(seconds) * kRequestsPerSecond * 8 / 10)
    fail(fmt::format("only {} requests were served", s.requests.load()));
  if (s.lorisLongestSeconds > 20)
    fail(fmt::format("a slowloris socket lived {:.1f} s", s.lorisLongestSeconds.load()));
  if (!exit) {
    fail(fmt::format("SIGTERM: still running after {:.1f} s", exitSeconds));
  } else {
    std::printf("SIGTERM: ended in %.2f s\n", exitSeconds);
    if (exitSeconds > std::chrono::duration<double>(kExitBound).count())
      fail(fmt::format("SIGTERM: ended after {:.2f} s", exitSeconds));
    if (exit->signaled || exit->code != 0)
      fail(fmt::format("SIGTERM: exit status {}{}", exit->signaled ? "signal " : "",
                       exit->signaled ? exit->signal : exit->code));
    if (!srv->Stdout().ends_with("Bye!\n")) fail("SIGTERM: the last line is not \"Bye!\"");
  }
  std::filesystem::remove_all(dir);

  if (failures.empty()) {
    std::printf("pelko-soak: passed\n");
    return 0;
  }
  for (const auto& f : failures) std::printf("FAIL %s\n", f.c_str());
  std::printf("pelko-soak: %zu assertion(s) failed\n", failures.size());
  return 1;
}
