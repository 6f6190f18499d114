#pragma once
// base::Ticker: ticks every `interval`, the first one interval after it is made.
// Ticks that fall due while the owner is busy are not queued: at most one waits,
// and the rest are dropped, so a slow loop never falls behind. Used by one thread.
//
//   base::Ticker ticker(33ms);
//   while (ticker.Wait(stop)) CaptureOne();

#include <chrono>

#include "base/stop_signal.h"

namespace base {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Ticker(Clock::duration interval, Clock::time_point start = Clock::now())
      : interval_(interval), start_(start), next_(start + interval) {}

  // Waits for the next tick; false as soon as `stop` is raised.
  bool Wait(const StopSignal& stop) {
    if (stop.Raised()) return false;
    if (!Due(Clock::now()) && stop.WaitUntil(next_)) return false;
    Consume(Clock::now());
    return true;
  }

  // The time the next tick falls due.
  Clock::time_point Next() const { return next_; }
  Clock::duration Interval() const { return interval_; }

  // Whether a tick is waiting at `now`.
  bool Due(Clock::time_point now) const { return now >= next_; }

  // Takes the waiting tick; the following one is the first grid point after `now`.
  void Consume(Clock::time_point now) {
    if (now < next_) return;
    auto elapsed = now - start_;
    next_ = start_ + (elapsed / interval_ + 1) * interval_;
  }

 private:
  Clock::duration interval_;
  Clock::time_point start_;
  Clock::time_point next_;
};

}  // namespace base
