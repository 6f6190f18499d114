// The cost of one screen sample: a 1920×1080 MIT-SHM grab on Xvfb with the copy into a
// BGRA buffer (alpha set); the X server writing straight into a pooled buffer, the whole
// picture in 1 to 64 bands (what a round trip costs) and one band of 16 rows; and one
// headless picture of the same size.

#include <X11/Xlib.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

#include "desktop/headless/headless_desktop.h"
#include "desktop/sample_pool.h"
#include "desktop/x11/frame_grabber.h"
#include "desktop/x11/shm_image.h"
#include "xvfb_session.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// A private Xvfb of the bench's size and a connection to it, closed before the server goes.
struct XServer {
  std::unique_ptr<testsupport::XvfbSession> session;
  std::unique_ptr<::Display, int (*)(::Display*)> connection{nullptr, XCloseDisplay};
};

// Nothing, and the benchmark skipped, when Xvfb is not installed.
std::optional<XServer> StartX(benchmark::State& state) {
  if (!testsupport::XvfbAvailable()) {
    state.SkipWithError("Xvfb is not installed");
    return std::nullopt;
  }
  XServer x;
  x.session = testsupport::XvfbSession::Start(
      {.width = kWidth, .height = kHeight, .window_manager = false});
  x.connection.reset(XOpenDisplay(x.session->Display().c_str()));
  return x;
}

void BM_X11ShmSample(benchmark::State& state) {
  auto x = StartX(state);
  if (!x) return;
  ::Display* dpy = x->connection.get();
  auto image = desktop::x11::ShmImage::New(dpy, kWidth, kHeight);
  if (!image || !(*image)->Shared()) {
    state.SkipWithError("no MIT-SHM image");
    return;
  }
  std::vector<uint8_t> out(size_t{kWidth} * kHeight * 4);
  for (auto _ : state) {
    if (!(*image)->Grab(DefaultRootWindow(dpy), 0, 0)) state.SkipWithError("grab failed");
    (*image)->CopyTo(out.data(), size_t{kWidth} * 4);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kWidth} * kHeight * 4);
  image->reset();
}
BENCHMARK(BM_X11ShmSample)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arguments: bands, rows a band. Each band is a Grab of its own: a round trip each.
void BM_X11GrabIntoBuffer(benchmark::State& state) {
  auto x = StartX(state);
  if (!x) return;
  ::Display* dpy = x->connection.get();
  {
    auto grabber = desktop::x11::FrameGrabber::New(dpy, kWidth, kHeight);
    if (!grabber || !(*grabber)->Shared()) {
      state.SkipWithError("no MIT-SHM");
      return;
    }
    auto pool = desktop::SamplePool::New((*grabber)->Allocator());
    auto buffer = pool->Take((*grabber)->Stride() * kHeight);
    const int bands = static_cast<int>(state.range(0)), rows = static_cast<int>(state.range(1));
    std::vector<desktop::RowSpan> spans;
    for (int i = 0; i < bands; ++i)
      spans.push_back({i * (kHeight / bands), i * (kHeight / bands) + rows});
    for (auto _ : state) {
      for (const auto& band : spans)
        if (!(*grabber)->Grab(DefaultRootWindow(dpy), 0, 0, *buffer, {&band, 1}))
          state.SkipWithError("grab failed");
      benchmark::DoNotOptimize(buffer->data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t{kWidth} * 4 * bands * rows);
  }
}
BENCHMARK(BM_X11GrabIntoBuffer)
    ->Args({1, kHeight})
    ->Args({4, kHeight / 4})
    ->Args({16, kHeight / 16})
    ->Args({64, kHeight / 64})
    ->Args({1, 16})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_HeadlessSample(benchmark::State& state) {
  desktop::HeadlessConfig config;
  config.displays = {desktop::Display{.id = 1, .bounds = {0, 0, kWidth, kHeight}, .scale = 1.0}};
  config.windows = {
      desktop::Window{.id = 7, .frame = {200, 150, 800, 500}, .title = "Notes", .on_screen = true}};
  auto d = desktop::HeadlessDesktop::New(config);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    d->RenderInto(desktop::ContentFilter{.display_id = 1}, kWidth, kHeight, true, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kWidth} * kHeight * 4);
}
BENCHMARK(BM_HeadlessSample)->Unit(benchmark::kMillisecond);

}  // namespace
