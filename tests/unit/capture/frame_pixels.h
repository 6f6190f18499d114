#pragma once
// Reading single pixels of a captured frame in the X11 capture tests.

#include <cstdint>
#include <cstring>

#include "capture/frame.h"

namespace capture::testing {

constexpr uint32_t Opaque(uint32_t rgb) { return 0xFF000000u | rgb; }

// The pixel at (x, y) as one word: 0xAARRGGBB.
inline uint32_t PixelAt(const Frame& f, int x, int y) {
  uint32_t p;
  std::memcpy(&p, f.Pixels.data() + static_cast<size_t>(y) * f.Stride + x * 4, 4);
  return p;
}

}  // namespace capture::testing
