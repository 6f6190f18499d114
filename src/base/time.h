#pragma once
// A moment as both clocks see it: the wall clock for display and the epoch,
// the monotonic clock for measuring spans.

#include <chrono>
#include <cstdint>
#include <string>

namespace base {

struct Time {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point mono;

  static Time Now() { return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()}; }
};

// The wall clock since the Unix epoch, for ids and "created" fields.
inline int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
inline int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// `t` in local time as RFC 3339 with up to nine fractional digits, trailing zeros
// dropped, and the local offset ("Z" for UTC): "2026-12-16T10:02:03.0451+01:00".
[[nodiscard]] std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

}  // namespace base
