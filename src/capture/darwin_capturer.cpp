#include "capture/darwin_capturer.h"

#include <chrono>
#include <utility>

#include "base/ticker.h"
#include "capture/cg_native.h"

namespace capture {
namespace {

struct NativeBufferDeleter {
  void operator()(uint8_t* p) const { free_buffer(p); }
};

}  // namespace

base::Result<std::shared_ptr<DarwinCapturer>> NewDarwinCapturer(CaptureConfig config) {
  return std::make_shared<DarwinCapturer>(std::move(config));
}

DarwinCapturer::DarwinCapturer(CaptureConfig config)
    : CapturerBase(std::move(config)),
      displayID_(this->config().DisplayID != 0 ? this->config().DisplayID : get_main_display()) {
  // One capture of a large screen on a loaded machine can take seconds; a stop does not
  // wait for it.
  boundStopWait(std::chrono::milliseconds(250));
}

DarwinCapturer::~DarwinCapturer() {
  (void)Stop();
  joinLoops();
}

DisplayInfo DarwinCapturer::DisplayInfo() const {
  capture::DisplayInfo info;
  info.ID = displayID_;
  info.Width = static_cast<int32_t>(get_display_width(displayID_));
  info.Height = static_cast<int32_t>(get_display_height(displayID_));
  info.ScaleFactor = 2.0;
  info.RefreshRateHz = 0;
  return info;
}

base::Result<void> DarwinCapturer::ExcludeApp(std::string_view) {
  return base::Fail(base::Error("ExcludeApp not supported on CoreGraphics backend, use SCK"));
}

std::optional<std::vector<uint32_t>> DarwinCapturer::GetExcludedWindows() const {
  return std::nullopt;
}

base::Result<std::vector<WindowInfo>> DarwinCapturer::ListWindows() {
  return base::Fail(base::Error("ListWindows not supported on CoreGraphics backend, use SCK"));
}

base::Result<void> DarwinCapturer::SetExcludedWindows(std::span<const uint32_t>) {
  return base::Fail(
      base::Error("SetExcludedWindows not supported on CoreGraphics backend, use SCK"));
}

std::vector<DarwinCapturer::CaptureLoop> DarwinCapturer::captureLoops() {
  return {[this, fps = config().FPS](const base::StopSignal& stop) { captureLoop(stop, fps); }};
}

void DarwinCapturer::captureLoop(const base::StopSignal& stop, int fps) {
  // Ticks that fall due during a slow capture are dropped, so the loop never falls behind.
  base::Ticker ticker(std::chrono::nanoseconds(1'000'000'000 / int64_t{fps}));
  while (ticker.Wait(stop)) {
    auto frame = captureFrame();
    // A capture that ends after the stop is not published: Stop waits for no more than it.
    if (frame && !stop.Raised()) publish(*std::move(frame));
  }
}

base::Result<FramePtr> DarwinCapturer::captureFrame() {
  uint32_t width = 0, height = 0, bytesPerRow = 0;
  const auto& region = config().Region;
  std::unique_ptr<uint8_t, NativeBufferDeleter> pixels(
      region ? capture_screen_region(displayID_, region->X, region->Y, region->Width,
                                     region->Height, &width, &height, &bytesPerRow)
             : capture_screen(displayID_, &width, &height, &bytesPerRow));
  if (!pixels) return base::Fail(base::Error("screen capture failed"));
  // Counted only once a capture succeeded, so the numbers have no gaps.
  const uint64_t frameNo = ++frameNo_;
  auto frame = std::make_shared<Frame>();
  frame->Width = static_cast<int>(width);
  frame->Height = static_cast<int>(height);
  frame->Stride = static_cast<int>(bytesPerRow);
  frame->Channels = 4;
  // The frame keeps the native buffer itself: a copy of a 4K screen costs as much as the
  // capture, and a Stop waits for the capture in progress.
  const size_t size = size_t{bytesPerRow} * height;
  const uint8_t* data = pixels.get();
  frame->Pixels =
      PixelBytes(std::shared_ptr<const void>(pixels.release(), NativeBufferDeleter{}), data, size);
  frame->Timestamp = base::Time::Now();
  frame->FrameNo = frameNo;
  return FramePtr(std::move(frame));
}

}  // namespace capture
