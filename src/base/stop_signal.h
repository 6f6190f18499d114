#pragma once
// base::StopSignal: a one-shot signal that ends loops on other threads.
// Raise is idempotent; waiters wake at once. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace base {

class StopSignal {
 public:
  using Clock = std::chrono::steady_clock;

  void Raise() {
    {
      std::lock_guard lock(mu_);
      raised_ = true;
    }
    cv_.notify_all();
  }
  bool Raised() const {
    std::lock_guard lock(mu_);
    return raised_;
  }
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return raised_; });
  }
  // Whether the signal is raised by `deadline` (or `d` from now).
  bool WaitUntil(Clock::time_point deadline) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return raised_; });
  }
  bool WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

}  // namespace base
