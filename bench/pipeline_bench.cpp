// Per-frame costs of keyframe extraction at 1920×1080: the pixel comparison (a still
// screen and a screen where every pixel changed), a frame examined and let go, a
// keyframe with its thumbnail (its pixels copied, or held through their owner), and the
// frame pipeline's throughput from Submit through the extractor.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/log.h"
#include "pipeline/changed_pixels.h"
#include "pipeline/keyframe_extractor.h"
#include "pipeline/pipeline.h"
#include "test_pictures.h"

namespace {

constexpr int kW = 1920;
constexpr int kH = 1080;

const capture::Frame& screen() {
  static const capture::Frame frame = imaging::testpictures::ScreenFrame(kW, kH);
  return frame;
}

// The screen with every pixel's green byte moved by 64.
const std::vector<uint8_t>& changedScreen() {
  static const std::vector<uint8_t> pixels = [] {
    std::vector<uint8_t> px(screen().Pixels.begin(), screen().Pixels.end());
    for (size_t i = 1; i < px.size(); i += 4) px[i] = uint8_t(px[i] + 64);
    return px;
  }();
  return pixels;
}

void setRate(benchmark::State& state) {
  state.counters["Mpx/s"] =
      benchmark::Counter(double(kW) * kH / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CompareUnchanged(benchmark::State& state) {
  const std::vector<uint8_t> copy(screen().Pixels.begin(), screen().Pixels.end());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        pipeline::countChangedPixels(screen().Pixels.data(), copy.data(), size_t(kW) * kH));
  }
  setRate(state);
}
BENCHMARK(BM_CompareUnchanged)->Unit(benchmark::kMicrosecond);

void BM_CompareChanged(benchmark::State& state) {
  int64_t changed = 0;
  for (auto _ : state) {
    changed = pipeline::countChangedPixels(screen().Pixels.data(), changedScreen().data(),
                                           size_t(kW) * kH);
    benchmark::DoNotOptimize(changed);
  }
  if (changed != int64_t{kW} * kH) state.SkipWithError("not every pixel counted as changed");
  setRate(state);
}
BENCHMARK(BM_CompareChanged)->Unit(benchmark::kMicrosecond);

// A still screen past the minimum interval: lock, one pixel pass, no keyframe.
void BM_ProcessStillFrame(benchmark::State& state) {
  base::LogCapture log;
  pipeline::KeyframeExtractor ex(pipeline::DefaultKeyframeConfig());
  double ts = 1000;
  (void)ex.ProcessFrame(screen().Pixels, kW, kH, 0, 1, ts);
  for (auto _ : state) {
    ts += 0.001;  // stays within the maximum interval for a million frames
    benchmark::DoNotOptimize(ex.ProcessFrame(screen().Pixels, kW, kH, 0, 2, ts + 1));
  }
  setRate(state);
}
BENCHMARK(BM_ProcessStillFrame)->Unit(benchmark::kMicrosecond);

// Every frame a keyframe: the pixel pass, the full-size copy (argument 0) or holding the
// frame's owner (1), and the 320×180 thumbnail.
void BM_KeyframeWithThumbnail(benchmark::State& state) {
  const bool held = state.range(0) != 0;
  state.SetLabel(held ? "held" : "copied");
  base::LogCapture log;
  pipeline::KeyframeExtractor ex(pipeline::DefaultKeyframeConfig());
  double ts = 1000;
  int64_t n = 0;
  for (auto _ : state) {
    const std::span<const uint8_t> px = n % 2 == 0 ? std::span<const uint8_t>(screen().Pixels)
                                                   : std::span<const uint8_t>(changedScreen());
    // The pictures are static: an owner that frees nothing.
    std::shared_ptr<const void> owner;
    if (held) owner = std::shared_ptr<const void>(px.data(), [](const void*) {});
    benchmark::DoNotOptimize(ex.ProcessFrame(px, kW, kH, 0, ++n, ts += 1, {}, std::move(owner)));
    if (n % 1024 == 0) log.Clear();
  }
  setRate(state);
}
BENCHMARK(BM_KeyframeWithThumbnail)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Frames per second from Submit through the worker's extractor: batches of 32 (the queue
// size) submitted, then awaited, so that none is dropped. Still: every frame past the
// minimum interval gets the pixel pass and yields nothing; changing: every frame is a
// keyframe.
void BM_PipelineThroughput(benchmark::State& state) {
  const bool changing = state.range(0) != 0;
  base::LogCapture log;
  auto frame = std::make_shared<capture::Frame>(screen());
  auto changed = std::make_shared<capture::Frame>(screen());
  changed->Pixels = changedScreen();
  auto pipe =
      pipeline::NewPipeline(pipeline::NewKeyframeExtractor(pipeline::DefaultKeyframeConfig()),
                            pipeline::NewPIIFilter(), 32);
  pipe->Start();
  int64_t submitted = 0;
  double ts = 1000;
  for (auto _ : state) {
    for (int i = 0; i < 32; ++i) {
      const bool odd = changing && submitted % 2 == 1;
      pipeline::FrameInput in = pipeline::FrameInputFrom(odd ? changed : frame, ++submitted);
      in.Timestamp = ts += changing ? 1.0 : 0.0005;  // still: within the maximum interval
      if (submitted == 1) in.Timestamp = 0.5;        // the initial keyframe far in the past
      pipe->Submit(std::move(in));
    }
    while (pipe->Stats()["frames_processed"].get<int64_t>() < submitted) std::this_thread::yield();
    log.Clear();
  }
  pipe->Stop();
  const auto stats = pipe->Stats();
  if (stats["frames_dropped"] != 0) state.SkipWithError("frames were dropped");
  state.SetItemsProcessed(submitted);
  state.counters["keyframes"] = double(stats["keyframes_emitted"].get<int64_t>());
}
BENCHMARK(BM_PipelineThroughput)
    ->ArgName("changing")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
