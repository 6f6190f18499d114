#pragma once
// capture::DarwinCapturer: the CoreGraphics backend. At every tick of a timer at the frame
// rate it takes an image of the whole display (or of the configured region) and publishes
// it; frames are numbered from 1 without gaps and their rows are packed (Stride =
// Width × 4). It offers no window listing or exclusion. Thread-safe.
//
//   auto capturer = capture::NewDarwinCapturer(capture::DefaultConfig());
//   (void)(*capturer)->Start(5);

#include <atomic>
#include <cstdint>
#include <memory>

#include "capture/capturer_base.h"

namespace capture {

class DarwinCapturer final : public CapturerBase {
 public:
  // Captures config.DisplayID, or the main display when it is 0.
  explicit DarwinCapturer(CaptureConfig config);
  ~DarwinCapturer() override;

  // Capturer
  // The display's pixel size, scale 2.0 whatever the display, refresh rate 0 (unknown).
  capture::DisplayInfo DisplayInfo() const override;
  [[nodiscard]] base::Result<void> ExcludeApp(std::string_view bundleID) override;
  // Always absent: this backend keeps no list.
  std::optional<std::vector<uint32_t>> GetExcludedWindows() const override;
  [[nodiscard]] base::Result<std::vector<WindowInfo>> ListWindows() override;
  [[nodiscard]] base::Result<void> SetExcludedWindows(std::span<const uint32_t> windowIDs) override;

 private:
  std::vector<CaptureLoop> captureLoops() override;
  void captureLoop(const base::StopSignal& stop, int fps);
  [[nodiscard]] base::Result<FramePtr> captureFrame();

  const uint32_t displayID_;
  std::atomic<uint64_t> frameNo_ = 0;
};

// Never fails; the capturer is not running.
[[nodiscard]] base::Result<std::shared_ptr<DarwinCapturer>> NewDarwinCapturer(CaptureConfig config);

}  // namespace capture
