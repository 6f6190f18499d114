// TEMPORARY stand-ins for both backends until they are built over the desktop layer.
#include <chrono>

#include "base/ticker.h"
#include "capture/darwin_capturer.h"
#include "capture/sck_capturer.h"

namespace capture {

base::Result<std::shared_ptr<Capturer>> NewSCKCapturer(CaptureConfig) {
  return base::Fail(base::Error("ScreenCaptureKit backend is not built yet"));
}

base::Result<std::shared_ptr<DarwinCapturer>> NewDarwinCapturer(CaptureConfig config) {
  return std::make_shared<DarwinCapturer>(std::move(config));
}

DarwinCapturer::DarwinCapturer(CaptureConfig config)
    : CapturerBase(std::move(config)), displayID_(this->config().DisplayID) {}

DarwinCapturer::~DarwinCapturer() { (void)Stop(); }

DisplayInfo DarwinCapturer::DisplayInfo() const {
  return {.ID = displayID_, .Width = 0, .Height = 0, .ScaleFactor = 2.0, .RefreshRateHz = 0};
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
  base::Ticker ticker(std::chrono::nanoseconds(1'000'000'000 / fps));
  while (ticker.Wait(stop)) {
  }
}

}  // namespace capture
