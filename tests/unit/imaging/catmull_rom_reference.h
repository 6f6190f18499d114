#pragma once
// The straightforward form of the scaler's resampling, for checking the fixed-point one:
// in double precision, each destination pixel the weighted sum over its whole
// two-dimensional window, clamped and rounded once at the end. Slow on purpose.

#include <algorithm>
#include <cmath>
#include <vector>

#include "imaging/image.h"

namespace imaging::reference {

// Keys' cubic with a = -0.5.
inline double CatmullRom(double x) {
  x = std::fabs(x);
  if (x < 1) return 1.5 * x * x * x - 2.5 * x * x + 1;
  if (x < 2) return -0.5 * x * x * x + 2.5 * x * x - 4 * x + 2;
  return 0;
}

struct Tap {
  int index;
  double weight;
};

// For each destination index, the source taps: the kernel centred on the destination
// pixel's centre, its support widened by the reduction factor when shrinking, taps
// outside the source dropped and the rest normalised to a sum of 1.
inline std::vector<std::vector<Tap>> Axis(int srcSize, int dstSize) {
  const double scale = double(srcSize) / dstSize;
  const double widen = std::max(1.0, scale);
  std::vector<std::vector<Tap>> axis(dstSize);
  for (int d = 0; d < dstSize; ++d) {
    const double center = (d + 0.5) * scale - 0.5;
    double sum = 0;
    for (int k = 0; k < srcSize; ++k) {
      const double w = CatmullRom((k - center) / widen);
      if (w != 0) {
        axis[d].push_back({k, w});
        sum += w;
      }
    }
    for (Tap& t : axis[d]) t.weight /= sum;
  }
  return axis;
}

inline Image Resample(const ImageView& src, int dstWidth, int dstHeight) {
  const auto xs = Axis(src.Width, dstWidth);
  const auto ys = Axis(src.Height, dstHeight);
  Image out(dstWidth, dstHeight);
  for (int y = 0; y < dstHeight; ++y) {
    for (int x = 0; x < dstWidth; ++x) {
      for (int c = 0; c < kBytesPerPixel; ++c) {
        double v = 0;
        for (const Tap& ty : ys[y]) {
          const uint8_t* row = src.Pixels + size_t(ty.index) * src.Stride;
          for (const Tap& tx : xs[x]) v += ty.weight * tx.weight * row[tx.index * 4 + c];
        }
        out.Pixels[(size_t(y) * dstWidth + x) * 4 + c] =
            static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
      }
    }
  }
  return out;
}

}  // namespace imaging::reference
