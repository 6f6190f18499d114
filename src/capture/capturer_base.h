#pragma once
// capture::CapturerBase: the machinery both backends share. It implements the lifecycle
// and fan-out operations of Capturer; a backend adds its display and window operations
// and fills three hooks: its step of Start, its capture loops and its step of Stop.
// Thread-safe. Each capture loop runs on a thread this class owns and joins.
//
// A backend's destructor must call Stop() first: its loops run the backend's own code.
//
//   class MyCapturer final : public capture::CapturerBase {
//     std::vector<CaptureLoop> captureLoops() override {
//       return {[this, fps = config().FPS](const base::StopSignal& stop) { run(stop, fps); }};
//     }
//     ...  // run() calls publish(frame) for every frame it makes
//   };

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/stop_signal.h"
#include "capture/capturer.h"
#include "capture/frame.h"

namespace capture {

class CapturerBase : public Capturer {
 public:
  CapturerBase(const CapturerBase&) = delete;
  CapturerBase& operator=(const CapturerBase&) = delete;
  ~CapturerBase() override;

  // Capturer
  [[nodiscard]] base::Result<void> Start(int fps) final;
  [[nodiscard]] base::Result<void> Stop() final;
  bool IsRunning() const final;
  FramePtr LatestFrame() const final;
  std::shared_ptr<FrameQueue> FrameChan() final;
  [[nodiscard]] std::shared_ptr<FrameQueue> Subscribe() final;
  void Unsubscribe(const std::shared_ptr<FrameQueue>& queue) final;

 protected:
  // One capture thread's body; it returns soon after `stop` is raised.
  using CaptureLoop = std::function<void(const base::StopSignal& stop)>;

  static constexpr size_t kQueueCapacity = 4;

  explicit CapturerBase(CaptureConfig config);

  // The backend's step of Start, under the start/stop lock, after the guards and after
  // config().FPS is set. A failure is Start's result: nothing runs and no loop starts.
  [[nodiscard]] virtual base::Result<void> startBackend() { return base::Ok(); }
  // The loops of one run, each started on its own thread, in order, under the start/stop
  // lock once the capturer counts as running. Called by every successful Start.
  virtual std::vector<CaptureLoop> captureLoops() = 0;
  // The backend's step of Stop, under the start/stop lock, after the running flag is
  // cleared and the stop signal raised, before the loops are joined (which happens after
  // the lock is released, so a loop may take lockState() on its way out).
  virtual void stopBackend() {}

  // Fan-out of one new frame, from a capture loop: it becomes the newest frame, then it is
  // offered without waiting to the own queue and to every subscriber; a full queue loses it.
  void publish(FramePtr frame);

  // The settings given at construction; FPS changes only in Start, under the start/stop lock.
  const CaptureConfig& config() const { return config_; }
  // Bounds how long Stop waits for a loop that is in the middle of a capture: past it, Stop
  // returns with the loop told to stop and unable to publish, and the loop is joined by the
  // next Start or by joinLoops. Unbounded unless a backend sets it in its constructor.
  void boundStopWait(std::chrono::milliseconds bound) { stopWait_ = bound; }
  // Waits for every loop of earlier runs that Stop left to end. A backend whose Stop is
  // bounded calls it in its destructor after Stop, before its own members go.
  void joinLoops();

  // The start/stop lock, for backend operations that must not interleave with Start, Stop
  // or each other. Not to be taken inside the hooks, which already run under it.
  [[nodiscard]] std::unique_lock<std::mutex> lockState() const {
    return std::unique_lock(stateMu_);
  }

 private:
  CaptureConfig config_;
  std::atomic<FramePtr> latest_;
  const std::shared_ptr<FrameQueue> frameChan_;
  std::atomic<bool> frameChanAsked_ = false;

  mutable std::mutex subscribersMu_;
  std::vector<std::shared_ptr<FrameQueue>> subscribers_;

  std::atomic<bool> running_ = false;
  mutable std::mutex stateMu_;              // the start/stop lock
  std::shared_ptr<base::StopSignal> stop_;  // of the current run; fresh for every Start
  struct Loop {
    std::thread thread;
    std::shared_ptr<base::StopSignal> ended;  // raised when its body has returned
  };
  std::vector<Loop> threads_;  // of the current run
  std::chrono::milliseconds stopWait_ = std::chrono::milliseconds::max();
  // Held by Stop through the join, so that no Stop returns while loops of its run live
  // (beyond stopWait_); guards `lingering_`, the loops Stop stopped waiting for.
  std::mutex joinMu_;
  std::vector<Loop> lingering_;
};

}  // namespace capture
