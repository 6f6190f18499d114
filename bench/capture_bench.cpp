// The whole capture road of the ScreenCaptureKit backend on Xvfb at 1920×1080 and 30 fps:
// X11 sample (MIT-SHM grab and copy) → native latest-frame slot → frame → fan-out to 4
// subscribers that drain their queues.
//
// - ChangingScreen: a painter repaints the whole screen every 10 ms, so every sample
//   differs. Reports the frames one subscriber receives per second and the process CPU
//   time per frame.
// - StillScreen: nothing changes; damage tracking should keep the CPU time per second
//   near zero.
// The X server's own work (compositing, the grab on its side) and the painter run in other
// processes and are not counted.

#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "capture/sck_capturer.h"
#include "capture/sck_native.h"
#include "desktop/desktop.h"
#include "desktop/x11/x11_desktop.h"
#include "subprocess.h"
#include "xvfb_session.h"

namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFPS = 30;
constexpr int kSubscribers = 4;

double ProcessCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A running capture road on its own Xvfb, torn down in reverse order.
class Road {
 public:
  static std::unique_ptr<Road> Start(bool changing, std::string& error) {
    if (!testsupport::XvfbAvailable()) {
      error = "Xvfb is not installed";
      return nullptr;
    }
    std::unique_ptr<Road> r(new Road());
    r->x_ = testsupport::XvfbSession::Start(
        {.width = kWidth, .height = kHeight, .window_manager = false});
    if (changing) {
      r->painter_ = r->x_->Run({PELKO_TEST_BIN_DIR "/pelko-x-painter", "--override", "--geometry",
                                "1920x1080+0+0", "--period-ms", "10"});
      if (!r->painter_->ReadLine(10s)) {
        error = "the painter did not start";
        return nullptr;
      }
    }
    auto d = desktop::NewX11Desktop(r->x_->Display());
    if (!d) {
      error = d.error().Text();
      return nullptr;
    }
    r->previous_ = desktop::Install(std::move(*d));
    r->installed_ = true;
    auto capturer = capture::NewSCKCapturer(capture::DefaultConfig());  // cursor drawn
    if (!capturer) {
      error = capturer.error().Text();
      return nullptr;
    }
    r->capturer_ = std::move(*capturer);
    for (int i = 0; i < kSubscribers; ++i) {
      auto queue = r->capturer_->Subscribe();
      r->queues_.push_back(queue);
      r->readers_.emplace_back([queue, &received = r->received_[i]] {
        while (auto f = queue->Receive()) received.fetch_add(1, std::memory_order_relaxed);
      });
    }
    if (auto s = r->capturer_->Start(kFPS); !s) {
      error = s.error().Text();
      return nullptr;
    }
    return r;
  }

  ~Road() {
    if (capturer_) {
      (void)capturer_->Stop();
      for (auto& q : queues_) capturer_->Unsubscribe(q);
    }
    readers_.clear();  // joins
    capturer_.reset();
    capture::sck_cleanup();
    if (installed_) desktop::Install(previous_);
  }

  uint64_t Received() const { return received_[0].load(std::memory_order_relaxed); }

 private:
  Road() = default;

  std::unique_ptr<testsupport::XvfbSession> x_;
  std::unique_ptr<testsupport::Subprocess> painter_;
  std::shared_ptr<desktop::Desktop> previous_;
  bool installed_ = false;
  std::shared_ptr<capture::SCKCapturer> capturer_;
  std::vector<std::shared_ptr<capture::FrameQueue>> queues_;
  std::atomic<uint64_t> received_[kSubscribers] = {};
  std::vector<std::jthread> readers_;
};

// Each iteration watches the road for one second.
void Measure(benchmark::State& state, bool changing) {
  std::string error;
  auto road = Road::Start(changing, error);
  if (!road) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::this_thread::sleep_for(1s);  // warm-up: stream started, buffers allocated
  uint64_t frames = 0;
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const uint64_t f0 = road->Received();
    const double c0 = ProcessCPUSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    frames += road->Received() - f0;
    cpu += ProcessCPUSeconds() - c0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["fps"] = frames / wall;
  state.counters["cpu_ms_per_s"] = cpu * 1e3 / wall;
  if (frames > 0) state.counters["cpu_ms_per_frame"] = cpu * 1e3 / frames;
}

void BM_CaptureRoad_ChangingScreen(benchmark::State& state) { Measure(state, true); }
BENCHMARK(BM_CaptureRoad_ChangingScreen)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_CaptureRoad_StillScreen(benchmark::State& state) { Measure(state, false); }
BENCHMARK(BM_CaptureRoad_StillScreen)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
