#include "capture/capturer_base.h"

#include <algorithm>
#include <utility>

#include "base/thread.h"

namespace capture {

CapturerBase::CapturerBase(CaptureConfig config)
    : config_(std::move(config)), frameChan_(std::make_shared<FrameQueue>(kQueueCapacity)) {}

CapturerBase::~CapturerBase() {
  // Backends stop in their own destructors; this only catches one that did not.
  (void)Stop();
  joinLoops();
}

void CapturerBase::joinLoops() {
  std::lock_guard join(joinMu_);
  for (auto& loop : lingering_) loop.thread.join();
  lingering_.clear();
}

base::Result<void> CapturerBase::Start(int fps) {
  joinLoops();  // outside the start/stop lock, which a loop may take on its way out
  auto lock = lockState();
  if (running_) return base::Fail(base::Error("capturer is already running"));
  if (fps < 1 || fps > 30)
    return base::Fail(base::Errorf("FPS must be between 1 and 30, got {}", fps));
  config_.FPS = fps;
  PELKO_RETURN_IF_ERROR(startBackend());

  // A fresh signal per run, so that a Start after Stop captures again.
  stop_ = std::make_shared<base::StopSignal>();
  running_ = true;
  for (auto& loop : captureLoops()) {
    auto ended = std::make_shared<base::StopSignal>();
    auto thread = base::StartThread("capture", [loop = std::move(loop), stop = stop_, ended] {
      struct Ended {
        base::StopSignal& signal;
        ~Ended() { signal.Raise(); }
      } raise{*ended};
      loop(*stop);
    });
    if (!thread) {
      // A run without all of its loops is no run: the ones started end again.
      running_ = false;
      stop_->Raise();
      stopBackend();
      for (auto& t : threads_) t.thread.join();
      threads_.clear();
      return base::Fail(thread.error());
    }
    threads_.push_back({*std::move(thread), std::move(ended)});
  }
  return base::Ok();
}

base::Result<void> CapturerBase::Stop() {
  std::lock_guard join(joinMu_);
  std::vector<Loop> threads;
  {
    auto lock = lockState();
    if (!running_) return base::Ok();
    running_ = false;
    stop_->Raise();
    stopBackend();
    threads = std::move(threads_);
    threads_.clear();
  }
  // Outside the start/stop lock: a loop may need it to finish its last step. A loop still
  // busy with a capture after the bound is left to finish it unpublished.
  const auto until = stopWait_ == std::chrono::milliseconds::max()
                         ? std::chrono::steady_clock::time_point::max()
                         : std::chrono::steady_clock::now() + stopWait_;
  for (auto& t : threads) {
    if (until == std::chrono::steady_clock::time_point::max() || t.ended->WaitUntil(until)) {
      t.thread.join();
    } else {
      lingering_.push_back(std::move(t));
    }
  }
  return base::Ok();
}

bool CapturerBase::IsRunning() const { return running_; }

FramePtr CapturerBase::LatestFrame() const { return latest_.load(); }

std::shared_ptr<FrameQueue> CapturerBase::FrameChan() {
  frameChanAsked_ = true;
  return frameChan_;
}

std::shared_ptr<FrameQueue> CapturerBase::Subscribe() {
  auto queue = std::make_shared<FrameQueue>(kQueueCapacity);
  std::lock_guard lock(subscribersMu_);
  subscribers_.push_back(queue);
  return queue;
}

void CapturerBase::Unsubscribe(const std::shared_ptr<FrameQueue>& queue) {
  std::lock_guard lock(subscribersMu_);
  auto it = std::find(subscribers_.begin(), subscribers_.end(), queue);
  if (it == subscribers_.end()) return;
  subscribers_.erase(it);
  // Under the lock that publish holds, so no frame is offered to a closed queue.
  queue->Close();
}

void CapturerBase::publish(FramePtr frame) {
  latest_.store(frame);
  // Offered only once someone has asked for the queue: unread, it would keep its first
  // four frames (and their pixel buffers) alive for good.
  if (frameChanAsked_) (void)frameChan_->TrySend(frame);
  std::lock_guard lock(subscribersMu_);
  for (const auto& queue : subscribers_) (void)queue->TrySend(frame);
}

}  // namespace capture
