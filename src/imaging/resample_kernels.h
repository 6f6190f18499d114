#pragma once
// The resampler's parts, open to its tests and its benchmark.

#include <cstdint>
#include <vector>

#include "imaging/image.h"

namespace imaging::detail {

inline constexpr int kWeightBits = 14;  // weights: 1.0 = 1 << 14
inline constexpr int kMidBits = 6;      // fraction bits of the rows between the passes

// The Catmull-Rom cubic: 1 at 0, 0 at every other integer, 0 from 2 on.
[[nodiscard]] double CatmullRom(double x);

// One axis: destination index d reads source indices Start[d] .. Start[d] + Taps - 1 with
// the Q14 weights Weights[d × Taps ...], which add up to exactly 1 << 14. Every index
// read lies inside the source; Taps is a multiple of `tapMultiple`, and the weights of
// the taps that only pad a window are 0 (so they may read up to tapMultiple - 1
// indices past the source's end, which the caller pads).
struct AxisWeights {
  int Taps = 0;
  std::vector<int> Start;
  std::vector<int16_t> Weights;
};
[[nodiscard]] AxisWeights CatmullRomAxis(int srcSize, int dstSize, int tapMultiple);

enum class Kernel { kPlain, kAVX2 };
[[nodiscard]] bool HaveAVX2();
[[nodiscard]] Image ResampleWith(Kernel kernel, const ImageView& src, int dstWidth, int dstHeight);

}  // namespace imaging::detail
