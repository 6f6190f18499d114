#include "desktop/dispatch_queue.h"

#include <utility>

#include "base/log.h"
#include "base/thread.h"

namespace desktop {

DispatchQueue::DispatchQueue(std::string label, Kind kind) : label_(std::move(label)), kind_(kind) {
  // A serial queue whose worker cannot start now tries again with its first block.
  if (kind_ == Kind::kSerial)
    if (auto worker = base::StartThread("dispatch " + label_, [this] { Run(); }))
      workers_.push_back(*std::move(worker));
}

DispatchQueue::~DispatchQueue() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  for (auto& w : workers_) w.join();  // each drains the queue before it ends
}

void DispatchQueue::Async(std::function<void()> block) {
  std::unique_lock lock(mu_);
  blocks_.push_back(std::move(block));
  // A concurrent queue grows its pool while every worker is busy, up to the bound.
  const bool wanted = kind_ == Kind::kConcurrent
                          ? idle_ < blocks_.size() && workers_.size() < kMaxWorkers
                          : workers_.empty();
  if (wanted) {
    auto worker = base::StartThread("dispatch " + label_, [this] { Run(); });
    if (worker) {
      workers_.push_back(*std::move(worker));
    } else if (workers_.empty()) {
      base::Logf("[Dispatch] {}: no worker for a block: {}", label_, worker.error().Text());
    }
  }
  lock.unlock();  // the woken worker finds the lock free
  cv_.notify_one();
}

size_t DispatchQueue::Pending() const {
  std::lock_guard lock(mu_);
  return blocks_.size() + running_;
}

void DispatchQueue::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return closing_ || !blocks_.empty(); });
    --idle_;
    if (blocks_.empty()) return;  // closing and drained
    auto block = std::move(blocks_.front());
    blocks_.pop_front();
    ++running_;
    lock.unlock();
    block();
    block = nullptr;  // release what the block holds before the count drops
    lock.lock();
    --running_;
  }
}

DispatchQueue& DispatchQueue::Global() {
  // Never destroyed: blocks may still run while the process ends.
  static auto* global = new DispatchQueue("com.pelko.global", Kind::kConcurrent);
  return *global;
}

}  // namespace desktop
