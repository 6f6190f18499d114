#pragma once
// A test's own waits and time limits, stretched for slow builds. The sanitizer
// presets set PELKO_TEST_TIME_SCALE (ThreadSanitizer runs code 5–15× slower); a
// test scales only the time it allows, never what it checks.
//
//   auto deadline = std::chrono::steady_clock::now() + testsupport::Scaled(1500ms);

#include <chrono>

namespace testsupport {

// PELKO_TEST_TIME_SCALE when it holds a number of at least 1, else 1.
[[nodiscard]] double TimeScale();

// `d` × TimeScale().
[[nodiscard]] std::chrono::milliseconds Scaled(std::chrono::milliseconds d);

}  // namespace testsupport
