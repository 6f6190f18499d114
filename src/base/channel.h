#pragma once
// base::Channel<T>: a bounded queue between threads, shaped like a buffered Go
// channel. TrySend never waits; Send waits for room; Receive waits for an item
// and yields nothing once the channel is closed and drained. Thread-safe.
//
//   base::Channel<int> ch(4);
//   ch.TrySend(1);          // false when full or closed
//   ch.Close();
//   while (auto v = ch.Receive()) Use(*v);

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace base {

template <typename T>
class Channel {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Channel(size_t capacity) : capacity_(capacity) { assert(capacity > 0); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `v` when there is room; false when full or closed.
  [[nodiscard]] bool TrySend(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    readable_.notify_one();
    return true;
  }

  // Waits for room; false when the channel is or becomes closed, or `ctx` ends.
  bool Send(T v, const Context& ctx = Context()) {
    auto wake = ctx.OnDone([this] { Wake(); });  // before the lock: it may run at once
    std::unique_lock lock(mu_);
    while (!closed_ && items_.size() >= capacity_) {
      if (ctx.Done()) return false;
      writable_.wait(lock);
    }
    if (closed_) return false;
    items_.push_back(std::move(v));
    lock.unlock();
    readable_.notify_one();
    return true;
  }

  // Waits for an item; nothing once closed and drained, or when `ctx` ends first.
  std::optional<T> Receive(const Context& ctx = Context()) {
    auto wake = ctx.OnDone([this] { Wake(); });  // before the lock: it may run at once
    std::unique_lock lock(mu_);
    while (items_.empty() && !closed_) {
      if (ctx.Done()) return std::nullopt;
      readable_.wait(lock);
    }
    return PopLocked(lock);
  }

  // Like Receive, giving up at `deadline`.
  std::optional<T> ReceiveUntil(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    readable_.wait_until(lock, deadline, [&] { return !items_.empty() || closed_; });
    return PopLocked(lock);
  }
  std::optional<T> ReceiveFor(Clock::duration d) { return ReceiveUntil(Clock::now() + d); }

  std::optional<T> TryReceive() {
    std::unique_lock lock(mu_);
    return PopLocked(lock);
  }

  // Refuses further sends; items already queued can still be received. Idempotent.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    readable_.notify_all();
    writable_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    writable_.notify_one();
    return v;
  }

  void Wake() {
    // Taking the lock orders the wake-up after the waiter's check of ctx.Done().
    { std::lock_guard lock(mu_); }
    readable_.notify_all();
    writable_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable readable_;
  std::condition_variable writable_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace base
