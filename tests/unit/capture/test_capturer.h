#pragma once
// A backend for tests, built on the shared machinery: the test pushes frames in by hand,
// or its loop publishes numbered frames at the configured rate. It counts its live loops
// and backend stop steps in counters that outlive it.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "base/ticker.h"
#include "capture/capturer_base.h"

namespace capture::testing {

struct Counters {
  std::atomic<int> liveLoops = 0;
  std::atomic<int> stopSteps = 0;
};

struct TestOptions {
  // The loop publishes a frame on every tick.
  bool produce = false;
  // A second loop that takes the start/stop lock once the stop signal is raised, as a
  // backend's exclusion pass may do when a tick falls on Stop.
  bool lockOnStop = false;
};

inline FramePtr MakeFrame(uint64_t frameNo) {
  auto f = std::make_shared<Frame>();
  f->Width = 2;
  f->Height = 1;
  f->Stride = 8;
  f->Pixels.assign(8, uint8_t(frameNo));
  f->Timestamp = base::Time::Now();
  f->FrameNo = frameNo;
  return f;
}

class TestCapturer final : public CapturerBase {
 public:
  explicit TestCapturer(TestOptions options = {},
                        std::shared_ptr<Counters> counters = std::make_shared<Counters>())
      : CapturerBase(CaptureConfig{}), options_(options), counters_(std::move(counters)) {}
  ~TestCapturer() override { (void)Stop(); }

  void Push(uint64_t frameNo) { publish(MakeFrame(frameNo)); }
  void FailStartWith(std::optional<base::Error> error) { startError_ = std::move(error); }
  int FPS() const { return config().FPS; }
  const Counters& counters() const { return *counters_; }

  capture::DisplayInfo DisplayInfo() const override { return {}; }
  base::Result<void> ExcludeApp(std::string_view) override { return base::Ok(); }
  std::optional<std::vector<uint32_t>> GetExcludedWindows() const override { return {}; }
  base::Result<std::vector<WindowInfo>> ListWindows() override { return std::vector<WindowInfo>{}; }
  base::Result<void> SetExcludedWindows(std::span<const uint32_t>) override { return base::Ok(); }

 private:
  base::Result<void> startBackend() override {
    if (startError_) return base::Fail(*startError_);
    return base::Ok();
  }

  std::vector<CaptureLoop> captureLoops() override {
    std::vector<CaptureLoop> loops;
    loops.push_back([this, fps = config().FPS](const base::StopSignal& stop) {
      Live live(*counters_);
      base::Ticker ticker(std::chrono::nanoseconds(std::chrono::seconds(1)) / fps);
      while (ticker.Wait(stop)) {
        if (options_.produce) publish(MakeFrame(++frameNo_));
      }
    });
    if (options_.lockOnStop) {
      loops.push_back([this](const base::StopSignal& stop) {
        Live live(*counters_);
        stop.Wait();
        auto lock = lockState();
      });
    }
    return loops;
  }

  void stopBackend() override { ++counters_->stopSteps; }

  struct Live {
    explicit Live(Counters& c) : c(c) { ++c.liveLoops; }
    ~Live() { --c.liveLoops; }
    Counters& c;
  };

  const TestOptions options_;
  const std::shared_ptr<Counters> counters_;
  std::optional<base::Error> startError_;
  uint64_t frameNo_ = 0;  // only the producing loop touches it
};

}  // namespace capture::testing
