#pragma once
// Deterministic pictures for the imaging tests and benchmarks: a screen-like frame
// (gradient desktop, windows with borders and rows of text-like strokes) and noise.

#include <algorithm>
#include <cstdint>
#include <memory>

#include "capture/frame.h"

namespace imaging::testpictures {

class Random {
 public:
  explicit Random(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint32_t Next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return static_cast<uint32_t>(s_ >> 16);
  }
  int Below(int n) { return static_cast<int>(Next() % static_cast<uint32_t>(n)); }

 private:
  uint64_t s_;
};

// A frame of width × height with rows `stride` bytes apart (0: packed), every byte `fill`.
inline capture::Frame BlankFrame(int width, int height, int stride, uint8_t fill) {
  capture::Frame f;
  f.Width = width;
  f.Height = height;
  f.Stride = stride;
  const int rowBytes = stride == 0 ? width * 4 : stride;
  f.Pixels.assign(size_t(rowBytes) * height, fill);
  return f;
}

// A frame of width × height with rows `stride` bytes apart (0: packed), the bytes
// between the end of a row's pixels and the next row set to 0xEE.
inline capture::Frame ScreenFrame(int width, int height, int stride = 0, uint64_t seed = 1) {
  capture::Frame f = BlankFrame(width, height, stride, 0xEE);
  const int rowBytes = stride == 0 ? width * 4 : stride;
  auto px = [&](int x, int y) { return f.Pixels.data() + size_t(y) * rowBytes + size_t(x) * 4; };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = px(x, y);
      p[0] = uint8_t(120 + 100 * y / height);
      p[1] = uint8_t(60 + 80 * x / width);
      p[2] = uint8_t(40 + 40 * (x + y) / (width + height));
      p[3] = 255;
    }
  }
  Random r(seed);
  for (int w = 0; w < 6; ++w) {
    const int x0 = r.Below(width), y0 = r.Below(height);
    const int x1 = std::min(width, x0 + width / 8 + r.Below(width / 2 + 1));
    const int y1 = std::min(height, y0 + height / 8 + r.Below(height / 2 + 1));
    const uint8_t shade = uint8_t(200 + r.Below(56));
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        uint8_t* p = px(x, y);
        const bool border = x == x0 || x == x1 - 1 || y == y0 || y == y1 - 1;
        const bool titleBar = y - y0 < 22;
        const uint8_t v = border ? 90 : titleBar ? uint8_t(shade - 40) : shade;
        p[0] = p[1] = p[2] = v;
        // Text: short dark strokes on lines 14 pixels apart.
        if (!border && !titleBar && (y - y0) % 14 < 9 && x - x0 > 6 && x1 - x > 6 &&
            r.Below(3) == 0) {
          p[0] = p[1] = p[2] = uint8_t(r.Below(60));
        }
      }
    }
  }
  return f;
}

// A photo-like frame: smooth colour waves of several lengths with grain, so that blocks
// have AC coefficients of every size and DC values that wander.
inline capture::Frame PhotoFrame(int width, int height, int stride = 0, uint64_t seed = 3) {
  capture::Frame f = BlankFrame(width, height, stride, 0xEE);
  const int rowBytes = stride == 0 ? width * 4 : stride;
  Random r(seed);
  const int phase = r.Below(1000);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = f.Pixels.data() + size_t(y) * rowBytes;
    for (int x = 0; x < width; ++x) {
      const int u = x + phase, v = y + phase / 3;
      const int wave = (u * 7 + v * 3) % 256, ripple = ((u ^ v) * 5) % 64;
      row[4 * x] = uint8_t((wave + ripple + r.Below(24)) & 0xFF);
      row[4 * x + 1] = uint8_t(((u * v / 64) + r.Below(16)) & 0xFF);
      row[4 * x + 2] = uint8_t((255 - wave / 2 + (v % 37) + r.Below(32)) & 0xFF);
      row[4 * x + 3] = 255;
    }
  }
  return f;
}

// Every byte random (alpha too): the hardest case for a resampler's rounding.
inline capture::Frame NoiseFrame(int width, int height, int stride = 0, uint64_t seed = 2) {
  capture::Frame f;
  f.Width = width;
  f.Height = height;
  f.Stride = stride;
  const int rowBytes = stride == 0 ? width * 4 : stride;
  f.Pixels.resize(size_t(rowBytes) * height);
  Random r(seed);
  for (auto& b : f.Pixels) b = uint8_t(r.Next());
  return f;
}

}  // namespace imaging::testpictures
