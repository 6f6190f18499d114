#pragma once
// capture::Capturer: what the rest of the system knows of screen capture. Two backends
// implement it (ScreenCaptureKit and CoreGraphics); capture::NewCapturer picks one.
// A capturer runs its own capture thread(s) and never waits for a reader: readers take
// the newest frame or drain a bounded queue of their own. Implementations are thread-safe.
//
//   auto capturer = capture::NewCapturer(capture::DefaultConfig());
//   auto frames = (*capturer)->Subscribe();
//   while (auto frame = frames->Receive()) Use(**frame);   // ends after Unsubscribe

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "capture/display_info.h"
#include "capture/frame.h"

namespace capture {

// A bounded frame queue; the capturer offers without waiting and drops what does not fit.
using FrameQueue = base::Channel<FramePtr>;

class Capturer {
 public:
  virtual ~Capturer() = default;

  // The captured display.
  virtual capture::DisplayInfo DisplayInfo() const = 0;
  // Keeps every window of one application out of the stream.
  [[nodiscard]] virtual base::Result<void> ExcludeApp(std::string_view bundleID) = 0;
  // The capturer's own queue of 4 frames; nothing reads it. It is offered frames from the
  // first call on, so that unread it pins no frames.
  virtual std::shared_ptr<FrameQueue> FrameChan() = 0;
  // The ids last given to SetExcludedWindows; absent on a backend that keeps no list
  // (written as JSON null, where an empty list is []).
  virtual std::optional<std::vector<uint32_t>> GetExcludedWindows() const = 0;
  virtual bool IsRunning() const = 0;
  // The newest frame, null before the first; takes no capturer lock.
  virtual FramePtr LatestFrame() const = 0;
  // The windows on screen, in the platform's order.
  [[nodiscard]] virtual base::Result<std::vector<WindowInfo>> ListWindows() = 0;
  // From now on leaves exactly these windows out of the stream; an empty list clears.
  [[nodiscard]] virtual base::Result<void> SetExcludedWindows(
      std::span<const uint32_t> windowIDs) = 0;
  // Begins capturing at `fps` frames per second (1..30).
  [[nodiscard]] virtual base::Result<void> Start(int fps) = 0;
  // Stops capturing; always succeeds. Subscriptions and the newest frame stay.
  [[nodiscard]] virtual base::Result<void> Stop() = 0;
  // A new subscription with a queue of 4 frames, receiving from the next frame on.
  [[nodiscard]] virtual std::shared_ptr<FrameQueue> Subscribe() = 0;
  // Removes the subscription and closes its queue; an unknown queue is ignored.
  virtual void Unsubscribe(const std::shared_ptr<FrameQueue>& queue) = 0;
};

}  // namespace capture
