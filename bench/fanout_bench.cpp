// Cost of handing one frame to N subscribers: the capture thread's share of every frame.
#include <benchmark/benchmark.h>

#include "capture/capturer_base.h"

namespace {

// A capturer whose frames the benchmark publishes itself.
class BenchCapturer final : public capture::CapturerBase {
 public:
  BenchCapturer() : CapturerBase(capture::CaptureConfig{}) {}
  ~BenchCapturer() override { (void)Stop(); }
  using CapturerBase::publish;

  capture::DisplayInfo DisplayInfo() const override { return {}; }
  base::Result<void> ExcludeApp(std::string_view) override { return base::Ok(); }
  std::optional<std::vector<uint32_t>> GetExcludedWindows() const override { return {}; }
  base::Result<std::vector<capture::WindowInfo>> ListWindows() override {
    return std::vector<capture::WindowInfo>{};
  }
  base::Result<void> SetExcludedWindows(std::span<const uint32_t>) override { return base::Ok(); }

 private:
  std::vector<CaptureLoop> captureLoops() override { return {}; }
};

capture::FramePtr OneFrame() {
  auto f = std::make_shared<capture::Frame>();
  f->Width = 1920;
  f->Height = 1080;
  f->Stride = 1920 * 4;
  f->Pixels.resize(size_t(f->Stride) * f->Height);
  return f;
}

// Every subscriber keeps up: each frame is queued for all of them, and taken off again
// (the taking is included in the figure).
void BM_FanoutDelivered(benchmark::State& state) {
  BenchCapturer capturer;
  std::vector<std::shared_ptr<capture::FrameQueue>> queues;
  for (int i = 0; i < state.range(0); ++i) queues.push_back(capturer.Subscribe());
  auto frame = OneFrame();
  for (auto _ : state) {
    capturer.publish(frame);
    for (auto& q : queues) benchmark::DoNotOptimize(q->TryReceive());
  }
  state.SetLabel("ns per frame, queues drained");
}
BENCHMARK(BM_FanoutDelivered)->Arg(1)->Arg(4)->Arg(16);

// Nobody reads: every queue is full and the frame is dropped for all of them.
void BM_FanoutDropped(benchmark::State& state) {
  BenchCapturer capturer;
  std::vector<std::shared_ptr<capture::FrameQueue>> queues;
  for (int i = 0; i < state.range(0); ++i) queues.push_back(capturer.Subscribe());
  auto frame = OneFrame();
  for (int i = 0; i < 4; ++i) capturer.publish(frame);
  for (auto _ : state) capturer.publish(frame);
  state.SetLabel("ns per frame, queues full");
}
BENCHMARK(BM_FanoutDropped)->Arg(1)->Arg(4)->Arg(16);

}  // namespace
