// The cost of one screen sample: a 1920×1080 MIT-SHM grab on Xvfb with the copy into a
// BGRA buffer (alpha set), and one headless picture of the same size.

#include <X11/Xlib.h>
#include <benchmark/benchmark.h>

#include <vector>

#include "desktop/headless/headless_desktop.h"
#include "desktop/x11/shm_image.h"
#include "xvfb_session.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

void BM_X11ShmSample(benchmark::State& state) {
  if (!testsupport::XvfbAvailable()) {
    state.SkipWithError("Xvfb is not installed");
    return;
  }
  auto x = testsupport::XvfbSession::Start(
      {.width = kWidth, .height = kHeight, .window_manager = false});
  ::Display* dpy = XOpenDisplay(x->Display().c_str());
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
  XCloseDisplay(dpy);
}
BENCHMARK(BM_X11ShmSample)->Unit(benchmark::kMillisecond)->UseRealTime();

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
