#pragma once
// capture::SCKCapturer: the ScreenCaptureKit backend. It streams one display through the
// native capture code, waits on the native latest-frame slot and publishes each new
// sample as a frame as soon as it arrives; it lists the on-screen windows, leaves chosen
// windows or one application's windows out of the stream, and keeps the system's own
// dashboard windows out by itself. The stream has one content filter and every exclusion
// rebuilds it whole: the last call wins. The native state is process-wide, so one such
// capturer exists at a time. Thread-safe.
//
//   auto capturer = capture::NewSCKCapturer(capture::DefaultConfig());
//   if (capturer && (*capturer)->Start(30)) ...

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "capture/capturer_base.h"

namespace capture {

// The waits of construction and of the auto-exclusion; tests shorten them.
struct SCKTimings {
  // After asking for the Screen Recording permission, before probing again.
  std::chrono::milliseconds permissionWait{1000};
  // Before each of the two repeated discoveries.
  std::chrono::milliseconds discoveryRetryWait{2000};
  // From Start to the auto-exclusion's timer, and the timer's period.
  std::chrono::milliseconds autoExcludeDelay{2000};
  std::chrono::milliseconds autoExcludeInterval{3000};
};

class SCKCapturer final : public CapturerBase {
 public:
  // Use NewSCKCapturer, which discovers the display first.
  SCKCapturer(CaptureConfig config, SCKTimings timings);
  ~SCKCapturer() override;

  // Capturer
  // The display found at discovery, its size in points (frames are larger by the scale);
  // discovered again when the frames show it resized.
  capture::DisplayInfo DisplayInfo() const override;
  // Leaves out exactly this application's windows; the stored window list stays.
  [[nodiscard]] base::Result<void> ExcludeApp(std::string_view bundleID) override;
  // The list last given to SetExcludedWindows (by a client or the auto-exclusion).
  std::optional<std::vector<uint32_t>> GetExcludedWindows() const override;
  // The on-screen windows of positive size, in the platform's order.
  [[nodiscard]] base::Result<std::vector<WindowInfo>> ListWindows() override;
  // Stores the list first (it stays stored when the platform refuses), then leaves out
  // exactly these windows; an empty list clears.
  [[nodiscard]] base::Result<void> SetExcludedWindows(std::span<const uint32_t> windowIDs) override;

 private:
  base::Result<void> startBackend() override;
  std::vector<CaptureLoop> captureLoops() override;
  void stopBackend() override;

  void frameLoop(const base::StopSignal& stop);
  FramePtr readFrame();
  void autoExcludeLoop(const base::StopSignal& stop);
  void doAutoExclude(std::vector<uint32_t>& lastApplied);

  const SCKTimings timings_;
  std::vector<uint32_t> excludedWindows_;  // under lockState()
};

// Checks (and if need be requests) the Screen Recording permission and discovers the
// display at config.DisplayID taken as an index; does not start streaming.
[[nodiscard]] base::Result<std::shared_ptr<SCKCapturer>> NewSCKCapturer(CaptureConfig config,
                                                                        SCKTimings timings = {});

}  // namespace capture
