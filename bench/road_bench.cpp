// The whole frame road as a user runs it: the real server binary on its own Xvfb (real X
// capture, damage and MIT-SHM), streaming to clients in another process
// (pelko-stream-client) over real sockets, while a painter keeps part of the screen
// changing. For every scene it reads the server process's CPU time (/proc/<pid>/stat,
// user + system, 10 ms ticks) over the measurement window, the frames captured in it
// ("frame_no" of /api/status) and the resident memory at its end (VmRSS); the JSON scenes
// also give the latency from a frame's record time to its arrival at the client. The X
// server's CPU time per frame is printed beside the server's: a change that moves work
// from one to the other shows there.
//
// With PELKO_BASELINE set to another build's pelko binary, every scene runs on both and
// the table shows them side by side with their ratio. PELKO_BINARY overrides this build's.
// The machine is shared, so CPU time is the figure to trust, not wall time, and a single run
// of a scene moves by a fifth: PELKO_ROAD_ROUNDS=n runs every scene n times, the two
// binaries taking turns, and the table gives each figure's median with its range.
// PELKO_ROAD_SERVER_CPUS (a taskset list such as "4-5") keeps the server on those cores,
// away from the X server, painters and clients that the bench itself may be pinned
// elsewhere with taskset. The context switches of all the server's threads per captured
// frame are printed beside each scene: under a hypervisor each costs tens of microseconds.
// The server's page faults per second are printed too: a steady stream touches no fresh
// pages, and a run that does falls behind.
//
// The painter scenes draw with X requests; the application scenes are a real GTK application
// (bench/gtk_repaint.py, Debian's /usr/bin/python3) under openbox repainting its full-screen
// window every 33 ms, as a video player does. Which way a run goes can depend on timing no
// one controls, so the scenes run PELKO_ROAD_ROUNDS times (3 by default) and the table
// gives the worst run beside the median.
//
// Beside the server's CPU per frame stands the encoder's floor, measured in the same run:
// libjpeg-turbo's own encode (tjCompress2, quality 50, 4:2:0, fast DCT, as the stream's
// encoder sets it, but without restart markers) of the last picture the first client
// received, decoded again; for the window scenes of the 400×300 window alone, which is what
// changes. It is the median thread CPU time of a few encodes in this process, after the
// server has gone, so the two figures see the same machine a moment apart. Encodes one after
// another find caches and clocks warm, which a stream at 30 fps does not: under a hypervisor a
// thread that slept most of a frame interval runs slower when it wakes, and threads that run
// together slower still. So the floor is also measured at the stream's pace, one encode every
// 33 ms, on one thread and split into four pieces on four threads as the stream encoder
// spreads a full change.
//
// Beside those stand ffmpeg's x11grab into MJPEG on the same screen (where /usr/bin/ffmpeg is
// installed), the server's CPU on a still screen without a client (in % of one core), the
// cost of 4, 16 and 64 binary clients over one, and the page faults of every run at 720p,
// 1080p, 1440p and 4K, full change and the GTK application.

#include <netinet/in.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "local_http.h"
#include "subprocess.h"
#include "unit/http/raw_conn.h"
#include "xvfb_session.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kWarmUp = 3s;
constexpr auto kMeasure = 6s;

enum class Scene { kFull, kWindow, kApplication, kHeadlessStart, kStill };

struct Case {
  std::string name;
  int width = 1920, height = 1080;
  Scene scene = Scene::kFull;
  int clients = 1;
  bool json = false;
  // ffmpeg's x11grab into MJPEG on the same screen, measured after the server has gone.
  bool ffmpeg = false;
};

// libjpeg-turbo's encode of a picture with the stream's settings, three ways, each the median
// CPU time of a frame's encodes in ms.
struct Floor {
  double backToBack = 0;  // one thread, encodes one after another: caches and clocks warm
  double paced = 0;       // one thread, one encode a frame interval, idle in between
  // Split into the stream encoder's four pieces of rows on four threads that sleep between
  // frames, as its workers do.
  double pacedSplit = 0;
};

struct Figures {
  double cpuPerFrameMs = 0;
  double capturedFPS = 0;
  double deliveredFPS = 0;  // per client
  double rssMB = 0;
  double latencyP50Ms = 0;
  double messageKB = 0;
  double switchesPerFrame = 0;  // all threads of the server, voluntary or not
  double xCpuPerFrameMs = 0;    // the X server's, which writes the pixels
  double faultsPerSecond = 0;   // the server's, minor and major
  double idlePercent = 0;       // the still scene: the server's CPU in % of one core
  Floor floor;                  // libjpeg-turbo's encode of the same picture
  double ffmpegCpuPerFrameMs = 0;
  bool ok = false;
};

double ThreadCPUMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The picture of a JPEG file, cropped to (x, y, w, h) when w > 0, measured as Floor says;
// all zero when the file cannot be read.
Floor EncodeFloor(const std::string& path, int x, int y, int w, int h) {
  std::ifstream in(path, std::ios::binary);
  std::string jpeg((std::istreambuf_iterator<char>(in)), {});
  if (jpeg.empty()) return {};
  const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
  tjhandle d = tjInitDecompress();
  int width = 0, height = 0, sub = 0, colours = 0;
  std::vector<unsigned char> pixels;
  bool ok = d && tjDecompressHeader3(d, bytes, jpeg.size(), &width, &height, &sub, &colours) == 0;
  if (ok) {
    pixels.resize(static_cast<size_t>(width) * height * 4);
    ok = tjDecompress2(d, bytes, jpeg.size(), pixels.data(), width, width * 4, height, TJPF_BGRX,
                       0) == 0;
  }
  if (d) tjDestroy(d);
  if (w <= 0) x = 0, y = 0, w = width, h = height;
  if (!ok || x + w > width || y + h > height) return {};
  const unsigned char* from = pixels.data() + (static_cast<size_t>(y) * width + x) * 4;

  // One encoder: rows [y0, y1) of the picture, the thread CPU time of each encode.
  struct Encoder {
    tjhandle handle = tjInitCompress();
    unsigned char* out = nullptr;
    Encoder(int w, int rows) : out(tjAlloc(static_cast<int>(tjBufSize(w, rows, TJSAMP_420)))) {}
    ~Encoder() {
      tjFree(out);
      tjDestroy(handle);
    }
    double Encode(const unsigned char* at, int w, int stride, int rows) {
      unsigned long size = 0;
      const double t0 = ThreadCPUMs();
      if (tjCompress2(handle, at, w, stride, rows, TJPF_BGRX, &out, &size, TJSAMP_420, 50,
                      TJFLAG_FASTDCT | TJFLAG_NOREALLOC) != 0)
        return -1;
      return ThreadCPUMs() - t0;
    }
  };
  const int stride = width * 4;
  constexpr auto kInterval = std::chrono::microseconds(1000000 / 30);
  constexpr int kWarm = 2, kFrames = 24;
  Floor floor;
  {
    Encoder e(w, h);
    std::vector<double> t;
    for (int i = 0; i < kWarm + 15; ++i)
      if (const double ms = e.Encode(from, w, stride, h); ms >= 0 && i >= kWarm) t.push_back(ms);
    floor.backToBack = Median(t);
    t.clear();
    for (int i = 0; i < kWarm + kFrames; ++i) {
      const auto next = std::chrono::steady_clock::now() + kInterval;
      if (const double ms = e.Encode(from, w, stride, h); ms >= 0 && i >= kWarm) t.push_back(ms);
      std::this_thread::sleep_until(next);
    }
    floor.paced = Median(t);
  }
  // Four threads, each its band of whole MCU rows, started together every frame interval.
  constexpr int kPieces = 4;
  const int band = (h / 16 + kPieces - 1) / kPieces * 16;
  std::vector<std::vector<double>> times(kPieces);
  std::vector<std::thread> threads;
  for (int k = 0; k < kPieces; ++k) {
    const int y0 = std::min(h, k * band), rows = std::min(h, y0 + band) - y0;
    if (rows <= 0) continue;
    const auto start = std::chrono::steady_clock::now() + 100ms;
    threads.emplace_back([&, k, y0, rows, start] {
      Encoder e(w, rows);
      for (int i = 0; i < kWarm + kFrames; ++i) {
        std::this_thread::sleep_until(start + i * kInterval);
        if (const double ms = e.Encode(from + static_cast<size_t>(y0) * stride, w, stride, rows);
            ms >= 0 && i >= kWarm)
          times[k].push_back(ms);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> perFrame(kFrames, 0);
  for (const auto& piece : times)
    for (size_t i = 0; i < piece.size() && i < perFrame.size(); ++i) perFrame[i] += piece[i];
  floor.pacedSplit = Median(perFrame);
  return floor;
}

// User + system CPU time of a process, in milliseconds.
double ProcessCPUMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Minor + major page faults of a process so far.
double ProcessFaults(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  double faults = 0;
  for (int i = 3; i <= 12 && rest >> field; ++i)
    if (i == 10 || i == 12) faults += std::stod(field);
  return faults;
}

// Context switches of each thread of a process so far, by thread id.
std::map<std::string, double> ContextSwitches(pid_t pid) {
  std::map<std::string, double> threads;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    double total = 0;
    while (std::getline(in, line))
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:"))
        total += std::stod(line.substr(line.find(':') + 1));
    threads[task.path().filename()] = total;
  }
  return threads;
}

// The switches made between two readings: threads that ended meanwhile (a connection that
// asked for the status) are left out, threads that began count whole.
double SwitchesBetween(const std::map<std::string, double>& before,
                       const std::map<std::string, double>& after) {
  double made = 0;
  for (const auto& [tid, count] : after) {
    auto it = before.find(tid);
    made += count - (it == before.end() ? 0 : it->second);
  }
  return made;
}

double RSSMB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// "frame_no" of /api/status.
std::optional<uint64_t> FrameNo(int port) {
  http::testing::RawConn c(port);
  if (!c.connected()) return std::nullopt;
  c.Send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  c.ReadToEOF(5s);
  std::smatch m;
  const std::string body = c.buffer();
  if (!std::regex_search(body, m, std::regex(R"("frame_no":(\d+))"))) return std::nullopt;
  return std::stoull(m[1]);
}

double JSONNumber(const std::string& text, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("\"" + key + R"(":([0-9.]+))"))) return 0;
  return std::stod(m[1]);
}

std::string Painter() { return PELKO_TEST_BIN_DIR "/pelko-x-painter"; }

bool FFmpegAvailable() { return std::filesystem::exists("/usr/bin/ffmpeg"); }

// The last "frame=" that ffmpeg's -progress file holds.
std::optional<double> FFmpegFrames(const std::string& progress) {
  std::ifstream in(progress);
  std::string line;
  std::optional<double> frames;
  while (std::getline(in, line))
    if (line.starts_with("frame=")) frames = std::stod(line.substr(6));
  return frames;
}

// ffmpeg grabbing the screen at 30 fps and encoding every frame as 4:2:0 MJPEG (-q:v 5, about
// the stream's quality 50): its CPU time per encoded frame, 0 when it could not be measured.
double FFmpegCpuPerFrame(testsupport::XvfbSession& x, int width, int height) {
  const std::string progress = "/tmp/pelko-road-ffmpeg-" + std::to_string(getpid()) + ".txt";
  std::filesystem::remove(progress);
  auto ff = x.Run({"/usr/bin/ffmpeg",
                   "-nostdin",
                   "-loglevel",
                   "error",
                   "-f",
                   "x11grab",
                   "-framerate",
                   "30",
                   "-video_size",
                   std::to_string(width) + "x" + std::to_string(height),
                   "-i",
                   x.Display() + "+0,0",
                   "-c:v",
                   "mjpeg",
                   "-q:v",
                   "5",
                   "-progress",
                   progress,
                   "-stats_period",
                   "0.25",
                   "-f",
                   "null",
                   "-"});
  std::this_thread::sleep_for(kWarmUp);
  const auto f0 = FFmpegFrames(progress);
  const double cpu0 = ProcessCPUMs(ff->Pid());
  std::this_thread::sleep_for(kMeasure);
  const double cpu1 = ProcessCPUMs(ff->Pid());
  const auto f1 = FFmpegFrames(progress);
  ff.reset();
  std::filesystem::remove(progress);
  if (!f0 || !f1 || *f1 <= *f0) return 0;
  return (cpu1 - cpu0) / (*f1 - *f0);
}

Figures Run(const Case& c, const std::string& binary) {
  Figures f;
  const int port = testsupport::FreePort();
  std::unique_ptr<testsupport::XvfbSession> x;
  std::vector<std::unique_ptr<testsupport::Subprocess>> painters;
  testsupport::Subprocess::Options server;
  server.argv = {binary, "-port", std::to_string(port), "-open-browser=false"};
  server.cwd = "/tmp";
  if (c.scene == Scene::kHeadlessStart) {
    server.env = {{"PELKO_DESKTOP", "headless"}, {"DISPLAY", ""}};
  } else {
    x = testsupport::XvfbSession::Start(
        {.width = c.width, .height = c.height, .window_manager = c.scene == Scene::kApplication});
    const std::string full = std::to_string(c.width) + "x" + std::to_string(c.height) + "+0+0";
    // A still, textured desktop under everything (it paints once), then what changes. Each
    // painter is shown before the next starts, so that the window lies above the desktop.
    std::vector<std::vector<std::string>> runs;
    if (c.scene == Scene::kApplication)
      runs.push_back({"/usr/bin/python3", PELKO_BENCH_SOURCE_DIR "/gtk_repaint.py",
                      std::to_string(c.width), std::to_string(c.height), "33"});
    else if (c.scene == Scene::kWindow || c.scene == Scene::kStill)
      runs.push_back(
          {Painter(), "--override", "--texture", "--geometry", full, "--period-ms", "100000000"});
    if (c.scene != Scene::kApplication && c.scene != Scene::kStill)
      runs.push_back({Painter(), "--override", "--texture", "--geometry",
                      c.scene == Scene::kFull ? full : std::string("400x300+300+200"),
                      "--period-ms", "33"});
    for (const auto& argv : runs) {
      painters.push_back(x->Run(argv));
      if (!painters.back()->ReadLine(10s)) {
        std::fprintf(stderr, "%s: the painter did not start\n", c.name.c_str());
        return f;
      }
    }
    server.env = {{"PELKO_DESKTOP", "x11"}, {"DISPLAY", x->Display()}};
    server.argv.insert(server.argv.end(), {"-fps", "30"});
  }
  if (const char* cpus = std::getenv("PELKO_ROAD_SERVER_CPUS"); cpus && *cpus)
    server.argv.insert(server.argv.begin(), {"taskset", "-c", cpus});  // it execs: same pid
  auto srv = testsupport::Subprocess::Start(server);
  if (!srv->WaitForStdout("API server started on port", 20s)) {
    std::fprintf(stderr, "%s: the server did not start\n%s\n", c.name.c_str(),
                 srv->Stderr().c_str());
    return f;
  }
  if (c.scene == Scene::kHeadlessStart) {
    std::this_thread::sleep_for(5s);
    f.rssMB = RSSMB(srv->Pid());
    f.ok = true;
    return f;
  }
  if (c.scene == Scene::kStill) {  // nothing changes and no one watches
    std::this_thread::sleep_for(kWarmUp);
    const double cpu0 = ProcessCPUMs(srv->Pid());
    std::this_thread::sleep_for(kMeasure);
    f.idlePercent = (ProcessCPUMs(srv->Pid()) - cpu0) /
                    std::chrono::duration<double, std::milli>(kMeasure).count() * 100;
    f.rssMB = RSSMB(srv->Pid());
    f.ok = true;
    return f;
  }
  testsupport::Subprocess::Options client;
  client.argv = {PELKO_BENCH_BIN_DIR "/pelko-stream-client", "--port", std::to_string(port),
                 "--path", c.json ? "/ws/frames" : "/ws/frames/binary", "--clients",
                 std::to_string(c.clients), "--warmup-ms",
                 std::to_string(std::chrono::milliseconds(kWarmUp).count()), "--measure-ms",
                 // A second past the server's window, so that every connection still runs
                 // when its threads are last read.
                 std::to_string(std::chrono::milliseconds(kMeasure + 1s).count())};
  const std::string saved = "/tmp/pelko-road-" + std::to_string(getpid()) + ".jpg";
  if (!c.json) client.argv.insert(client.argv.end(), {"--save", saved});
  auto cl = testsupport::Subprocess::Start(client);
  if (!cl->ReadLine(20s)) {  // "connected"
    std::fprintf(stderr, "%s: the clients did not connect: %s\n", c.name.c_str(),
                 cl->Stderr().c_str());
    return f;
  }
  std::this_thread::sleep_for(kWarmUp);
  const auto n0 = FrameNo(port);
  const double cpu0 = ProcessCPUMs(srv->Pid());
  const auto switches0 = ContextSwitches(srv->Pid());
  const double x0 = x ? ProcessCPUMs(x->ServerPid()) : 0;
  const double faults0 = ProcessFaults(srv->Pid());
  std::this_thread::sleep_for(kMeasure);
  const double faults1 = ProcessFaults(srv->Pid());
  const double cpu1 = ProcessCPUMs(srv->Pid());
  const auto switches1 = ContextSwitches(srv->Pid());
  const double x1 = x ? ProcessCPUMs(x->ServerPid()) : 0;
  const auto n1 = FrameNo(port);
  f.rssMB = RSSMB(srv->Pid());
  const auto line = cl->ReadLine(30s);
  if (!n0 || !n1 || !line || *n1 <= *n0) {
    std::fprintf(stderr, "%s: no frames measured (%s)\n", c.name.c_str(),
                 line.value_or("no client report").c_str());
    return f;
  }
  const double frames = static_cast<double>(*n1 - *n0);
  f.cpuPerFrameMs = (cpu1 - cpu0) / frames;
  f.switchesPerFrame = SwitchesBetween(switches0, switches1) / frames;
  f.xCpuPerFrameMs = (x1 - x0) / frames;
  f.faultsPerSecond = (faults1 - faults0) / std::chrono::duration<double>(kMeasure).count();
  f.capturedFPS = frames / std::chrono::duration<double>(kMeasure).count();
  f.deliveredFPS = JSONNumber(*line, "messages_per_s");
  f.latencyP50Ms = JSONNumber(*line, "latency_p50_ms");
  f.messageKB = JSONNumber(*line, "bytes_per_message") / 1024;
  if (c.ffmpeg && x && FFmpegAvailable()) {
    srv.reset();
    f.ffmpegCpuPerFrameMs = FFmpegCpuPerFrame(*x, c.width, c.height);
  }
  if (!c.json) {
    srv.reset();  // the floor is measured with the server gone
    f.floor = c.scene == Scene::kWindow ? EncodeFloor(saved, 300, 200, 400, 300)
                                        : EncodeFloor(saved, 0, 0, 0, 0);
    std::filesystem::remove(saved);
  }
  f.ok = true;
  return f;
}

// One figure over the rounds: its median and range.
struct Spread {
  double median = 0, low = 0, high = 0;
  bool higherIsWorse = true;

  // Failed runs (0) are left out, except where 0 is a figure: faults per second.
  static Spread Of(std::vector<double> v, bool higherIsWorse, bool zeroCounts) {
    std::erase_if(v, [&](double x) { return zeroCounts ? !(x >= 0) : !(x > 0); });
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back(), higherIsWorse};
  }
  double Worst() const { return higherIsWorse ? high : low; }
  std::string Text() const {
    char buf[64];
    if (low == high)
      std::snprintf(buf, sizeof buf, "%.2f", median);
    else
      std::snprintf(buf, sizeof buf, "%.2f (%.2f–%.2f)", median, low, high);
    return buf;
  }
};

struct Row {
  std::string figure, target;
  Spread main, branch;
  bool hasMain = false;
};

void Print(const std::vector<Row>& rows) {
  std::printf(
      "\n| figure | target | main | main worst | this build | this build worst | this / main "
      "|\n|---|---|---|---|---|---|---|\n");
  for (const auto& r : rows) {
    if (r.hasMain)
      std::printf("| %s | %s | %s | %.2f | %s | %.2f | %.2f |\n", r.figure.c_str(),
                  r.target.c_str(), r.main.Text().c_str(), r.main.Worst(), r.branch.Text().c_str(),
                  r.branch.Worst(), r.main.median > 0 ? r.branch.median / r.main.median : 0);
    else
      std::printf("| %s | %s | - | - | %s | %.2f | - |\n", r.figure.c_str(), r.target.c_str(),
                  r.branch.Text().c_str(), r.branch.Worst());
  }
  std::fflush(stdout);
}

}  // namespace

int main() {
  if (!testsupport::XvfbAvailable()) {
    std::fprintf(stderr, "road_bench: Xvfb is not installed\n");
    return 0;
  }
  const char* own = std::getenv("PELKO_BINARY");
  const std::string binary = own && *own ? own : PELKO_BINARY_PATH;
  const char* baseEnv = std::getenv("PELKO_BASELINE");
  const std::string baseline = baseEnv ? baseEnv : "";

  const std::vector<Case> cases = {
      {.name = "1080p full change, 1 client", .ffmpeg = true},
      {.name = "1080p 400x300 window, 1 client", .scene = Scene::kWindow, .ffmpeg = true},
      {.name = "4K full change, 1 client", .width = 3840, .height = 2160, .ffmpeg = true},
      {.name = "4K 400x300 window, 1 client",
       .width = 3840,
       .height = 2160,
       .scene = Scene::kWindow},
      {.name = "1080p full change, 4 clients", .clients = 4},
      {.name = "1080p full change, 16 clients", .clients = 16},
      {.name = "1080p full change, 64 clients", .clients = 64},
      {.name = "4K full change, 16 clients", .width = 3840, .height = 2160, .clients = 16},
      {.name = "1080p full change, 1 JSON client", .json = true},
      {.name = "4K full change, 1 JSON client", .width = 3840, .height = 2160, .json = true},
      {.name = "headless default desktop at start", .scene = Scene::kHeadlessStart},
      {.name = "1080p still screen, no client", .scene = Scene::kStill, .clients = 0},
      {.name = "720p full change, 1 client", .width = 1280, .height = 720},
      {.name = "1440p full change, 1 client", .width = 2560, .height = 1440},
      {.name = "720p GTK application repainting, 1 client",
       .width = 1280,
       .height = 720,
       .scene = Scene::kApplication},
      {.name = "1080p GTK application repainting, 1 client", .scene = Scene::kApplication},
      {.name = "1440p GTK application repainting, 1 client",
       .width = 2560,
       .height = 1440,
       .scene = Scene::kApplication},
      {.name = "4K GTK application repainting, 1 client",
       .width = 3840,
       .height = 2160,
       .scene = Scene::kApplication},
  };
  // A scene's place in `cases` by its name.
  auto at = [&](std::string_view name) {
    for (size_t i = 0; i < cases.size(); ++i)
      if (cases[i].name == name) return i;
    std::fprintf(stderr, "road_bench: no scene %.*s\n", int(name.size()), name.data());
    std::abort();
  };
  // PELKO_ROAD_CASES: only the scenes whose name contains it, or one of its parts split by '|'.
  const char* only = std::getenv("PELKO_ROAD_CASES");
  auto chosen = [&](const std::string& name) {
    if (!only || !*only) return true;
    std::istringstream parts(only);
    for (std::string part; std::getline(parts, part, '|');)
      if (!part.empty() && name.find(part) != std::string::npos) return true;
    return false;
  };
  const char* roundsEnv = std::getenv("PELKO_ROAD_ROUNDS");
  const int rounds = std::max(1, roundsEnv ? std::atoi(roundsEnv) : 3);
  // [round][scene]
  std::vector<std::vector<Figures>> mine(rounds, std::vector<Figures>(cases.size()));
  std::vector<std::vector<Figures>> base = mine;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (!chosen(c.name)) continue;
    for (int r = 0; r < rounds; ++r) {
      const Figures& m = mine[r][i] = Run(c, binary);
      const Figures& b = base[r][i] = baseline.empty() ? Figures{} : Run(c, baseline);
      std::fprintf(
          stderr,
          "%-36s cpu/frame %.2f ms (main %.2f), X server %.2f ms (main %.2f), "
          "switches/frame %.1f (main %.1f), faults/s %.0f (main %.0f), "
          "captured %.1f fps, delivered %.1f, rss %.0f MB (main %.0f), p50 %.2f ms "
          "(main %.2f), %.0f KB a message, libjpeg-turbo floor %.2f ms (at 30 fps %.2f, in 4 "
          "pieces %.2f), ffmpeg %.2f ms, idle %.2f %% of a core\n",
          c.name.c_str(), m.cpuPerFrameMs, b.cpuPerFrameMs, m.xCpuPerFrameMs, b.xCpuPerFrameMs,
          m.switchesPerFrame, b.switchesPerFrame, m.faultsPerSecond, b.faultsPerSecond,
          m.capturedFPS, m.deliveredFPS, m.rssMB, b.rssMB, m.latencyP50Ms, b.latencyP50Ms,
          m.messageKB, m.floor.backToBack, m.floor.paced, m.floor.pacedSplit, m.ffmpegCpuPerFrameMs,
          m.idlePercent);
    }
  }
  const bool hasMain = !baseline.empty();
  // A figure of one round, from that round's scenes.
  auto row = [&](std::string figure, std::string target, auto get, bool higherIsWorse = true,
                 bool zeroCounts = false) {
    auto over = [&](const std::vector<std::vector<Figures>>& runs) {
      std::vector<double> v;
      for (const auto& round : runs) v.push_back(get(round));
      return Spread::Of(std::move(v), higherIsWorse, zeroCounts);
    };
    return Row{std::move(figure), std::move(target), over(base), over(mine), hasMain};
  };
  // Faults of a scene that ran (a failed run reads -1 and is left out).
  auto faults = [](const Figures& f) { return f.ok ? f.faultsPerSecond : -1; };
  auto cpu = [&](std::string_view name) {
    return [i = at(name)](auto& v) { return v[i].cpuPerFrameMs; };
  };
  // CPU per frame interval with n clients over that with one, in the same round.
  auto perClients = [&](std::string_view name) {
    return [one = at("1080p full change, 1 client"), i = at(name)](auto& v) {
      return v[one].cpuPerFrameMs > 0 ? v[i].cpuPerFrameMs / v[one].cpuPerFrameMs : 0;
    };
  };
  std::vector<Row> rows = {
      row(
          "1080p still screen, no client, CPU % of a core", "<= 0.3",
          [i = at("1080p still screen, no client")](auto& v) { return v[i].idlePercent; }, true,
          true),
      row("1080p30 full change, CPU ms/frame", "<= 8", cpu("1080p full change, 1 client")),
      row("1080p30 400x300 window, CPU ms/frame", "<= 1.0", cpu("1080p 400x300 window, 1 client")),
      row("4K30 full change, CPU ms/frame", "<= 36", cpu("4K full change, 1 client")),
      row("4K30 400x300 window, CPU ms/frame", "<= 3", cpu("4K 400x300 window, 1 client")),
      row("1080p 4 clients, CPU ms/frame", "-", cpu("1080p full change, 4 clients")),
      row("1080p 16 clients, CPU ms/frame", "-", cpu("1080p full change, 16 clients")),
      row("1080p 64 clients, CPU ms/frame", "-", cpu("1080p full change, 64 clients")),
      row("1080p 4 clients / 1 client, CPU", "-", perClients("1080p full change, 4 clients")),
      row("1080p 16 clients / 1 client, CPU", "<= 1.2",
          perClients("1080p full change, 16 clients")),
      row("1080p 64 clients / 1 client, CPU", "<= 1.5",
          perClients("1080p full change, 64 clients")),
      row("1080p RSS with 16 clients, MB", "<= 80",
          [i = at("1080p full change, 16 clients")](auto& v) { return v[i].rssMB; }),
      row("4K RSS with 16 clients, MB", "<= 200",
          [i = at("4K full change, 16 clients")](auto& v) { return v[i].rssMB; }),
      row("headless 2880x1800 RSS at start, MB", "<= 100",
          [i = at("headless default desktop at start")](auto& v) { return v[i].rssMB; }),
      row("1080p capture-to-client p50, ms", "<= 10",
          [i = at("1080p full change, 1 JSON client")](auto& v) { return v[i].latencyP50Ms; }),
      row("4K capture-to-client p50, ms", "<= 25",
          [i = at("4K full change, 1 JSON client")](auto& v) { return v[i].latencyP50Ms; }),
      row("4K GTK application, CPU ms/frame", "<= 36",
          cpu("4K GTK application repainting, 1 client")),
      row(
          "4K GTK application, delivered fps", ">= 29",
          [i = at("4K GTK application repainting, 1 client")](auto& v) {
            return v[i].deliveredFPS;
          },
          false),
      row("1080p GTK application, CPU ms/frame", "<= 8",
          cpu("1080p GTK application repainting, 1 client")),
  };
  // Page faults per second of every run, the worst beside the median: a run that faults
  // falls behind, and which way a run goes can depend on timing no one controls.
  for (const char* size : {"720p", "1080p", "1440p", "4K"})
    for (const char* scene : {"full change", "GTK application repainting"}) {
      const std::string name = std::string(size) + " " + scene + ", 1 client";
      rows.push_back(row(
          name.substr(0, name.size() - 10) + ", page faults/s", "< 50",
          [&, i = at(name)](auto& v) { return faults(v[i]); }, true, true));
    }
  // The server beside the encoder's own work on the same pictures, each round's CPU over
  // that round's floor, and beside ffmpeg grabbing and encoding the same screen.
  const std::vector<std::pair<size_t, std::string>> floored = {
      {at("1080p full change, 1 client"), "1080p30 full change"},
      {at("1080p 400x300 window, 1 client"), "1080p30 400x300 window"},
      {at("4K full change, 1 client"), "4K30 full change"},
      {at("4K 400x300 window, 1 client"), "4K30 400x300 window"}};
  for (const auto& [i, name] : floored) {
    rows.push_back(row(name + ", libjpeg-turbo floor ms", "-",
                       [i](auto& v) { return v[i].floor.backToBack; }));
    rows.push_back(row(name + ", CPU / floor", "-", [i](auto& v) {
      return v[i].floor.backToBack > 0 ? v[i].cpuPerFrameMs / v[i].floor.backToBack : 0;
    }));
    rows.push_back(
        row(name + ", floor at 30 fps, ms", "-", [i](auto& v) { return v[i].floor.paced; }));
    // The stream encoder spreads only a frame with much to encode over its threads.
    if (name.find("full change") != std::string::npos)
      rows.push_back(row(name + ", floor at 30 fps in 4 pieces, ms", "-",
                         [i](auto& v) { return v[i].floor.pacedSplit; }));
    if (cases[i].ffmpeg) {
      rows.push_back(row(name + ", ffmpeg x11grab+MJPEG ms/frame", "-",
                         [i](auto& v) { return v[i].ffmpegCpuPerFrameMs; }));
      rows.push_back(row(name + ", CPU / ffmpeg", "-", [i](auto& v) {
        return v[i].ffmpegCpuPerFrameMs > 0 ? v[i].cpuPerFrameMs / v[i].ffmpegCpuPerFrameMs : 0;
      }));
    }
  }
  Print(rows);
  return 0;
}
