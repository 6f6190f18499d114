/*
 * Formats a system-clock time as local RFC 3339. The whole seconds go through localtime_r and
 * strftime, the fraction is added with trailing zeros dropped, and the zone comes from tm_gmtoff.
 */
#include "base/time.h"

#include <fmt/core.h>

#include <cstdlib>
#include <ctime>

namespace base {

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // floor keeps the fraction nonnegative before the epoch: -0.5s gives secs -1 and nanos
  // 500000000.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm local{};
  localtime_r(&tt, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = text;
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.' + frac;
  }
  const long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  // An offset of -19800 seconds gives 330 minutes, printed as "-05:30".
  const long minutes = std::labs(offset) / 60;
  return out + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

}  // namespace base
