#pragma once
// imaging::ResampleCatmullRom: the resampler behind the scaler's downscale. A separable
// Catmull-Rom cubic (Keys, a = -0.5, support 2 source pixels), its support widened by
// the reduction factor when shrinking so that every source pixel counts, computed in
// fixed point: Q14 weights, rows kept with 6 fraction bits between the two passes.
// Vectorised with AVX2 where the processor has it, with a plain path that gives the
// same bytes elsewhere. A plain function, thread-safe.
//
//   imaging::Image small = imaging::ResampleCatmullRom(view, 1024, 640);

#include "imaging/image.h"

namespace imaging {

// `src` resampled to dstWidth × dstHeight (both above 0); all four bytes of each pixel
// are filtered alike.
[[nodiscard]] Image ResampleCatmullRom(const ImageView& src, int dstWidth, int dstHeight);

}  // namespace imaging
