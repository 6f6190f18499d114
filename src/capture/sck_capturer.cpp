#include "capture/sck_capturer.h"

#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/ticker.h"
#include "capture/sck_native.h"
#include "capture/self_exclude_patterns.h"

namespace capture {
namespace {

using namespace std::chrono_literals;

// The longest the frame loop waits for a sample before it looks at the stop signal again.
constexpr auto kFrameWait = 1s;

struct WindowListDeleter {
  void operator()(SCKWindowInfo* p) const { sck_free_window_list(p); }
};

std::string Text(const char (&field)[256]) { return std::string(field, strnlen(field, 256)); }

}  // namespace

base::Result<std::shared_ptr<SCKCapturer>> NewSCKCapturer(CaptureConfig config,
                                                          SCKTimings timings) {
  bool permission = sck_has_permission() != 0;
  if (!permission) {
    base::LogLine("[SCK] Screen Recording permission not granted, requesting...");
    (void)sck_request_permission();
    std::this_thread::sleep_for(timings.permissionWait);
    permission = sck_has_permission() != 0;
  }

  const auto index = static_cast<int32_t>(config.DisplayID);
  int32_t code = sck_discover(index);
  if (code != 0) {
    if (!permission)
      return base::Fail(base::Errorf(
          "ScreenCaptureKit discovery failed (code {}): Screen Recording permission not granted. "
          "Enable it in System Settings → Privacy & Security → Screen Recording, then restart "
          "the app",
          code));
    // A fresh grant can take a moment to reach the capture service.
    base::LogLine("[SCK] Permission granted but discovery failed, waiting for TCC propagation...");
    bool found = false;
    for (int attempt = 2; attempt <= 3 && !found; ++attempt) {
      std::this_thread::sleep_for(timings.discoveryRetryWait);
      code = sck_discover(index);
      if (code == 0) {
        base::Logf("[SCK] Discovery succeeded on attempt {}", attempt);
        found = true;
      } else {
        base::Logf("[SCK] Discovery attempt {}/3 failed (code {})", attempt, code);
      }
    }
    if (!found)
      return base::Fail(base::Errorf(
          "ScreenCaptureKit discovery failed after retries (code {}). Try toggling Screen "
          "Recording permission off/on and restart the app",
          code));
  }
  return std::make_shared<SCKCapturer>(std::move(config), timings);
}

SCKCapturer::SCKCapturer(CaptureConfig config, SCKTimings timings)
    : CapturerBase(std::move(config)), timings_(timings) {}

SCKCapturer::~SCKCapturer() { (void)Stop(); }

base::Result<void> SCKCapturer::startBackend() {
  int32_t code = sck_start_stream(config().FPS, config().IncludeCursor ? 1 : 0);
  if (code != 0)
    return base::Fail(base::Errorf("ScreenCaptureKit stream start failed (code {})", code));
  return base::Ok();
}

std::vector<SCKCapturer::CaptureLoop> SCKCapturer::captureLoops() {
  return {[this](const base::StopSignal& stop) { frameLoop(stop); },
          [this](const base::StopSignal& stop) { autoExcludeLoop(stop); }};
}

// Returns once the platform has confirmed the stop.
void SCKCapturer::stopBackend() { (void)sck_stop_stream(); }

void SCKCapturer::frameLoop(const base::StopSignal& stop) {
  // The frames' size as the display values have it. The stream follows a display that is
  // resized or moved; its first frame of another size has the display discovered anew
  // before it is published, so that the values match what the frames show from then on.
  const auto pixels = [](int32_t points) {
    return static_cast<int32_t>(sck_scale_factor() * points);
  };
  int32_t width = pixels(sck_display_width()), height = pixels(sck_display_height());
  auto follow = [&](const Frame& f) {
    if (f.Width == width && f.Height == height) return;
    width = f.Width;
    height = f.Height;
    if (sck_discover(static_cast<int32_t>(config().DisplayID)) == 0)
      base::Logf("[SCK] Display changed: {}", DisplayInfo().String());
  };
  // A sample becomes a frame as soon as it is in the slot; nothing wakes the loop while
  // none comes. Stop ends the native stream, which ends the wait.
  while (!stop.Raised()) {
    const int32_t waited = sck_wait_frame(kFrameWait);
    if (waited < 0) {
      // No stream (stopped beneath the capturer): nothing to wait for but the stop.
      if (stop.WaitFor(kFrameWait)) return;
      continue;
    }
    if (waited == 0) continue;
    if (FramePtr frame = readFrame()) {
      follow(*frame);
      publish(std::move(frame));
    }
  }
}

FramePtr SCKCapturer::readFrame() {
  uint8_t* pixels = nullptr;
  int32_t width = 0, height = 0, bytesPerRow = 0;
  uint64_t frameNo = 0;
  SCKChanges changes;
  const int32_t got = sck_get_frame(&pixels, &width, &height, &bytesPerRow, &frameNo, &changes);
  // The frame shares the native buffer and gives it back when the last reader lets go.
  std::shared_ptr<uint8_t> held(pixels, [](uint8_t* p) { sck_free_buffer(p); });
  if (got == 0 || !held) return nullptr;
  auto frame = std::make_shared<Frame>();
  frame->Width = width;
  frame->Height = height;
  frame->Stride = bytesPerRow;  // a row may be longer than Width × 4
  frame->Channels = 4;
  frame->Pixels = PixelBytes(held, pixels, static_cast<size_t>(bytesPerRow) * height);
  frame->RowVersions = std::move(changes.rows);  // shared with the stream, not copied
  frame->TileVersions = std::move(changes.tiles);
  frame->Timestamp = base::Time::Now();
  frame->FrameNo = frameNo;
  return frame;
}

DisplayInfo SCKCapturer::DisplayInfo() const {
  capture::DisplayInfo info;
  info.ID = sck_display_id();
  info.Width = sck_display_width();
  info.Height = sck_display_height();
  info.ScaleFactor = sck_scale_factor();
  info.RefreshRateHz = sck_display_refresh_rate();
  return info;
}

base::Result<std::vector<WindowInfo>> SCKCapturer::ListWindows() {
  if (int32_t code = sck_refresh_content(); code != 0)
    return base::Fail(base::Errorf("sck_refresh_content failed: {}", code));
  SCKWindowInfo* records = nullptr;
  int32_t count = 0;
  if (int32_t code = sck_list_windows(&records, &count); code != 0)
    return base::Fail(base::Errorf("sck_list_windows failed: {}", code));
  std::unique_ptr<SCKWindowInfo, WindowListDeleter> owned(records);
  std::vector<WindowInfo> windows;
  for (int32_t i = 0; i < count; ++i) {
    const SCKWindowInfo& r = records[i];
    if (r.width <= 0 || r.height <= 0) continue;
    windows.push_back(WindowInfo{.WindowID = r.windowID,
                                 .Title = Text(r.title),
                                 .AppName = Text(r.appName),
                                 .BundleID = Text(r.bundleID),
                                 .X = r.x,
                                 .Y = r.y,
                                 .Width = r.width,
                                 .Height = r.height,
                                 .OnScreen = r.onScreen != 0,
                                 .Layer = r.layer});
  }
  return windows;
}

base::Result<void> SCKCapturer::SetExcludedWindows(std::span<const uint32_t> windowIDs) {
  auto lock = lockState();
  excludedWindows_.assign(windowIDs.begin(), windowIDs.end());
  if (windowIDs.empty()) {
    if (int32_t code = sck_update_exclusion(nullptr, 0); code != 0)
      return base::Fail(base::Errorf("sck_update_exclusion clear failed: {}", code));
    return base::Ok();
  }
  if (int32_t code = sck_update_exclusion(excludedWindows_.data(),
                                          static_cast<int32_t>(excludedWindows_.size()));
      code != 0)
    return base::Fail(base::Errorf("sck_update_exclusion failed: {}", code));
  return base::Ok();
}

base::Result<void> SCKCapturer::ExcludeApp(std::string_view bundleID) {
  const std::string bundle(bundleID);
  if (int32_t code = sck_exclude_app(bundle.c_str()); code != 0)
    return base::Fail(base::Errorf("sck_exclude_app failed: {}", code));
  return base::Ok();
}

std::optional<std::vector<uint32_t>> SCKCapturer::GetExcludedWindows() const {
  auto lock = lockState();
  return excludedWindows_;
}

void SCKCapturer::autoExcludeLoop(const base::StopSignal& stop) {
  // Stop joins this loop, so the first wait ends early on a stop rather than holding it.
  if (stop.WaitFor(timings_.autoExcludeDelay)) return;
  base::Ticker ticker(timings_.autoExcludeInterval);
  std::vector<uint32_t> lastApplied;
  while (ticker.Wait(stop)) {
    if (!IsRunning()) return;
    doAutoExclude(lastApplied);
  }
}

// Compares only with the list this loop applied itself: a client's exclusion stays until
// the set of dashboard windows changes.
void SCKCapturer::doAutoExclude(std::vector<uint32_t>& lastApplied) {
  auto windows = ListWindows();
  if (!windows) return;
  std::vector<uint32_t> ids;
  for (const auto& w : *windows) {
    const std::string title = base::ToLower(w.Title);
    for (std::string_view fragment : selfExcludePatterns) {
      if (title.contains(fragment)) {
        ids.push_back(w.WindowID);
        break;
      }
    }
  }
  if (ids == lastApplied) return;
  if (ids.empty()) {
    base::LogLine("[SCK] Auto-exclude: clearing exclusions");
    if (auto r = SetExcludedWindows({}); !r) {
      base::Logf("[SCK] Auto-exclude clear failed: {}", r.error().Text());
      return;
    }
  } else {
    base::Logf("[SCK] Auto-exclude: updating {} window(s)", ids.size());
    if (auto r = SetExcludedWindows(ids); !r) {
      base::Logf("[SCK] Auto-exclude update failed: {}", r.error().Text());
      return;
    }
  }
  lastApplied = std::move(ids);
}

}  // namespace capture
