#pragma once
// capture::DarwinCapturer: the CoreGraphics backend. It offers no window listing or
// exclusion. Thread-safe.
// TEMPORARY stand-in (stub_backends.cpp) until the backend is built over the desktop layer.

#include <memory>

#include "capture/capturer_base.h"

namespace capture {

class DarwinCapturer final : public CapturerBase {
 public:
  explicit DarwinCapturer(CaptureConfig config);
  ~DarwinCapturer() override;

  // Capturer
  capture::DisplayInfo DisplayInfo() const override;
  [[nodiscard]] base::Result<void> ExcludeApp(std::string_view bundleID) override;
  std::optional<std::vector<uint32_t>> GetExcludedWindows() const override;
  [[nodiscard]] base::Result<std::vector<WindowInfo>> ListWindows() override;
  [[nodiscard]] base::Result<void> SetExcludedWindows(std::span<const uint32_t> windowIDs) override;

 private:
  std::vector<CaptureLoop> captureLoops() override;
  void captureLoop(const base::StopSignal& stop, int fps);

  uint32_t displayID_;
};

// Never fails; the capturer is not running.
[[nodiscard]] base::Result<std::shared_ptr<DarwinCapturer>> NewDarwinCapturer(CaptureConfig config);

}  // namespace capture
