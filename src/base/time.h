#pragma once
// A moment as both clocks see it: the wall clock for display and the epoch,
// the monotonic clock for measuring spans.

#include <chrono>

namespace base {

struct Time {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point mono;

  static Time Now() { return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()}; }
};

}  // namespace base
