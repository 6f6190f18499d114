#include "pipeline/feeder.h"

#include "base/log.h"
#include "base/thread.h"

namespace pipeline {

Feeder::Feeder(std::shared_ptr<capture::Capturer> capturer, std::shared_ptr<Pipeline> pipe)
    : capturer_(std::move(capturer)), frames_(capturer_->Subscribe()) {
  auto thread = base::StartThread("pipeline feeder", [frames = frames_, pipe = std::move(pipe)] {
    int64_t count = 0;
    while (auto frame = frames->Receive()) pipe->Submit(FrameInputFrom(*frame, ++count));
  });
  if (thread) {
    thread_ = *std::move(thread);
  } else {
    capturer_->Unsubscribe(frames_);
    base::Logf("[Pipeline] No feeder: {}", thread.error().Text());
  }
}

Feeder::~Feeder() { Stop(); }

void Feeder::Stop() {
  std::lock_guard lock(mu_);
  if (!thread_.joinable()) return;
  capturer_->Unsubscribe(frames_);  // closes the queue: the thread leaves its loop
  thread_.join();
}

std::unique_ptr<Feeder> NewFeeder(std::shared_ptr<capture::Capturer> capturer,
                                  std::shared_ptr<Pipeline> pipe) {
  return std::make_unique<Feeder>(std::move(capturer), std::move(pipe));
}

}  // namespace pipeline
