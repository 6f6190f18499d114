#pragma once
// The pixel comparison behind the keyframe change ratio. A plain function, thread-safe.
//
//   int64_t changed = pipeline::countChangedPixels(frame, keyframe, 1920 * 1080);

#include <cstddef>
#include <cstdint>

namespace pipeline {

// A channel difference above this makes a pixel changed.
inline constexpr int kPixelDiffThreshold = 20;

// How many of `n` packed 4-byte pixels differ between `a` and `b` by more than
// kPixelDiffThreshold in at least one of their first three bytes (the fourth, alpha, is
// not compared). One pass without a per-pixel branch.
[[nodiscard]] int64_t countChangedPixels(const uint8_t* a, const uint8_t* b, size_t n);

}  // namespace pipeline
