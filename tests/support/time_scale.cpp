/*
 * Stretches test durations by PELKO_TEST_TIME_SCALE, read only on the first call; an unset,
 * unparsable or below-1 value means 1.
 */
#include "time_scale.h"

#include <cstdlib>
#include <string>

namespace testsupport {

double TimeScale() {
  static const double scale = [] {
    const char* text = std::getenv("PELKO_TEST_TIME_SCALE");
    if (text == nullptr) return 1.0;
    try {
      const double v = std::stod(text);
      return v >= 1 ? v : 1.0;
    } catch (...) {
      return 1.0;
    }
  }();
  return scale;
}

std::chrono::milliseconds Scaled(std::chrono::milliseconds d) {
  // The product is truncated: 333 ms at scale 1.5 gives 499.5, so 499 ms.
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(static_cast<double>(d.count()) * TimeScale()));
}

}  // namespace testsupport
