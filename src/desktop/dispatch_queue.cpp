#include "desktop/dispatch_queue.h"

#include <utility>

namespace desktop {

DispatchQueue::DispatchQueue(std::string label, Kind kind) : label_(std::move(label)), kind_(kind) {
  if (kind_ == Kind::kSerial) serial_ = std::thread([this] { RunSerial(); });
}

DispatchQueue::~DispatchQueue() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    workers.swap(workers_);
  }
  cv_.notify_all();
  if (serial_.joinable()) serial_.join();
  for (auto& w : workers) w.thread.join();
}

void DispatchQueue::Async(std::function<void()> block) {
  std::lock_guard lock(mu_);
  if (kind_ == Kind::kSerial) {
    blocks_.push_back(std::move(block));
    cv_.notify_one();
    return;
  }
  ReapLocked();
  ++running_;
  auto& w = workers_.emplace_back();
  w.thread = std::thread([this, &w, block = std::move(block)] {
    block();
    std::lock_guard lock(mu_);
    --running_;
    w.done = true;
  });
}

void DispatchQueue::ReapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      it->thread.join();  // it has finished: the join does not wait
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t DispatchQueue::Pending() const {
  std::lock_guard lock(mu_);
  return blocks_.size() + running_;
}

void DispatchQueue::RunSerial() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return closing_ || !blocks_.empty(); });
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
