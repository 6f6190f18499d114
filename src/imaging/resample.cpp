#include "imaging/resample.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

#include "imaging/resample_kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace imaging {
namespace detail {
namespace {

constexpr int kOne = 1 << kWeightBits;
// Source bytes enter the first pass shifted up by this much, which makes the product of
// the rounding multiply-high land on kMidBits fraction bits: 7 + 14 - 15 = 6.
constexpr int kInShift = 7;
static_assert(kInShift + kWeightBits - 15 == kMidBits);
constexpr int kOutShift = kWeightBits + kMidBits;

// (a × b) / 2^15 rounded, as the processor's rounding multiply-high computes it.
inline int16_t mulHighRound(int16_t a, int16_t b) {
  return static_cast<int16_t>((int32_t{a} * b + 0x4000) >> 15);
}

// First pass, over whole rows: mid[i] = Σ w[k] × rows[k][i], Q6. The sums stay within
// 16 bits (|Σ w| < 1.3 for this kernel); the additions wrap, so their order is free.
void verticalPlain(const uint8_t* const* rows, const int16_t* w, int taps, int n, int16_t* mid) {
  std::fill(mid, mid + n, int16_t{0});
  for (int k = 0; k < taps; ++k) {
    const uint8_t* r = rows[k];
    const int16_t wk = w[k];
    for (int i = 0; i < n; ++i) {
      mid[i] =
          static_cast<int16_t>(mid[i] + mulHighRound(static_cast<int16_t>(r[i] << kInShift), wk));
    }
  }
}

inline uint8_t toByte(int32_t acc) {
  return static_cast<uint8_t>(std::clamp((acc + (1 << (kOutShift - 1))) >> kOutShift, 0, 255));
}

// Second pass, along one row of the first pass's output.
void horizontalPlain(const int16_t* mid, const AxisWeights& h, const int16_t* /*paired*/,
                     int dstWidth, uint8_t* out) {
  for (int x = 0; x < dstWidth; ++x) {
    const int16_t* s = mid + size_t(h.Start[x]) * kBytesPerPixel;
    const int16_t* w = h.Weights.data() + size_t(x) * h.Taps;
    int32_t acc[kBytesPerPixel] = {};
    for (int k = 0; k < h.Taps; ++k) {
      for (int c = 0; c < kBytesPerPixel; ++c) acc[c] += int32_t{s[k * kBytesPerPixel + c]} * w[k];
    }
    for (int c = 0; c < kBytesPerPixel; ++c) out[x * kBytesPerPixel + c] = toByte(acc[c]);
  }
}

#if defined(__x86_64__)

__attribute__((target("avx2"))) void verticalAVX2(const uint8_t* const* rows, const int16_t* w,
                                                  int taps, int n, int16_t* mid) {
  int i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i a0 = _mm256_setzero_si256();
    __m256i a1 = _mm256_setzero_si256();
    for (int k = 0; k < taps; ++k) {
      const __m256i wk = _mm256_set1_epi16(w[k]);
      const uint8_t* r = rows[k] + i;
      __m256i v0 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r)));
      __m256i v1 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r + 16)));
      a0 = _mm256_add_epi16(a0, _mm256_mulhrs_epi16(_mm256_slli_epi16(v0, kInShift), wk));
      a1 = _mm256_add_epi16(a1, _mm256_mulhrs_epi16(_mm256_slli_epi16(v1, kInShift), wk));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(mid + i), a0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(mid + i + 16), a1);
  }
  for (; i < n; ++i) {
    int16_t acc = 0;
    for (int k = 0; k < taps; ++k) {
      acc = static_cast<int16_t>(acc +
                                 mulHighRound(static_cast<int16_t>(rows[k][i] << kInShift), w[k]));
    }
    mid[i] = acc;
  }
}

// The horizontal weights laid out for one multiply-add per four taps: per destination
// pixel and group of four taps, 16 values [w0 w1 w0 w1 w0 w1 w0 w1 | w2 w3 ... w2 w3].
std::vector<int16_t> pairedWeights(const AxisWeights& h, int dstWidth) {
  const int groups = h.Taps / 4;
  std::vector<int16_t> t(size_t(dstWidth) * groups * 16);
  for (int x = 0; x < dstWidth; ++x) {
    const int16_t* w = h.Weights.data() + size_t(x) * h.Taps;
    for (int g = 0; g < groups; ++g) {
      int16_t* o = t.data() + (size_t(x) * groups + g) * 16;
      for (int j = 0; j < 4; ++j) {
        o[2 * j] = w[4 * g];
        o[2 * j + 1] = w[4 * g + 1];
        o[8 + 2 * j] = w[4 * g + 2];
        o[8 + 2 * j + 1] = w[4 * g + 3];
      }
    }
  }
  return t;
}

__attribute__((target("avx2"))) void horizontalAVX2(const int16_t* mid, const AxisWeights& h,
                                                    const int16_t* paired, int dstWidth,
                                                    uint8_t* out) {
  const int* start = h.Start.data();
  const int groups = h.Taps / 4;
  // Within each 128-bit half, four channels of two pixels become channel pairs:
  // [a0 a1 a2 a3 b0 b1 b2 b3] -> [a0 b0 a1 b1 a2 b2 a3 b3].
  const __m256i pairUp = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0,
                                          1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  const __m128i round = _mm_set1_epi32(1 << (kOutShift - 1));
  for (int x = 0; x < dstWidth; ++x) {
    const int16_t* s = mid + size_t(start[x]) * kBytesPerPixel;
    const int16_t* w = paired + size_t(x) * groups * 16;
    __m256i acc = _mm256_setzero_si256();
    for (int g = 0; g < groups; ++g) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + g * 16));
      v = _mm256_shuffle_epi8(v, pairUp);
      acc = _mm256_add_epi32(
          acc,
          _mm256_madd_epi16(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + g * 16))));
    }
    __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    sum = _mm_srai_epi32(_mm_add_epi32(sum, round), kOutShift);
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(sum, sum), sum);
    const int32_t pixel = _mm_cvtsi128_si32(bytes);
    std::memcpy(out + size_t(x) * kBytesPerPixel, &pixel, sizeof pixel);
  }
}

#endif

// The two passes of one kernel; the horizontal one takes pairedWeights' table when
// `paired` is set.
struct RowKernels {
  void (*vertical)(const uint8_t* const* rows, const int16_t* w, int taps, int n, int16_t* mid);
  void (*horizontal)(const int16_t* mid, const AxisWeights& h, const int16_t* paired, int dstWidth,
                     uint8_t* out);
  bool paired;
};

constexpr RowKernels kPlainKernels{verticalPlain, horizontalPlain, false};

#if defined(__x86_64__)
constexpr RowKernels kAVX2Kernels{verticalAVX2, horizontalAVX2, true};
#else
constexpr RowKernels kAVX2Kernels = kPlainKernels;
std::vector<int16_t> pairedWeights(const AxisWeights&, int) { return {}; }
#endif

}  // namespace

double CatmullRom(double x) {
  x = std::fabs(x);
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

AxisWeights CatmullRomAxis(int srcSize, int dstSize, int tapMultiple) {
  assert(srcSize > 0 && dstSize > 0 && tapMultiple > 0);
  const double scale = double(srcSize) / dstSize;
  const double widen = std::max(scale, 1.0);
  const double half = 2 * widen;

  std::vector<int> first(dstSize);
  std::vector<std::vector<int16_t>> windows(dstSize);
  std::vector<double> f;
  int longest = 1;
  for (int d = 0; d < dstSize; ++d) {
    const double center = (d + 0.5) * scale - 0.5;
    int lo = std::max(0, static_cast<int>(std::floor(center - half)));
    int hi = std::min(srcSize, static_cast<int>(std::ceil(center + half)));
    f.clear();
    double sum = 0;
    for (int k = lo; k < hi; ++k) {
      f.push_back(CatmullRom((k - center) / widen));
      sum += f.back();
    }
    if (!(sum > 0)) {  // cannot happen when shrinking; keeps the weights defined anyway
      lo = std::clamp(static_cast<int>(std::lround(center)), 0, srcSize - 1);
      hi = lo + 1;
      f.assign(1, 1.0);
      sum = 1;
    }
    std::vector<int16_t> q(f.size());
    int total = 0;
    size_t biggest = 0;
    for (size_t i = 0; i < f.size(); ++i) {
      q[i] = static_cast<int16_t>(std::lround(f[i] / sum * kOne));
      total += q[i];
      if (q[i] > q[biggest]) biggest = i;
    }
    q[biggest] = static_cast<int16_t>(q[biggest] + (kOne - total));  // the sum is exactly 1
    size_t a = 0, b = q.size();
    while (a + 1 < b && q[a] == 0) ++a;
    while (b > a + 1 && q[b - 1] == 0) --b;
    first[d] = lo + static_cast<int>(a);
    windows[d].assign(q.begin() + a, q.begin() + b);
    longest = std::max(longest, static_cast<int>(b - a));
  }

  AxisWeights axis;
  axis.Taps = (longest + tapMultiple - 1) / tapMultiple * tapMultiple;
  axis.Start.resize(dstSize);
  axis.Weights.assign(size_t(dstSize) * axis.Taps, 0);
  for (int d = 0; d < dstSize; ++d) {
    // Windows near the end start earlier, so that all `longest` taps lie in the source.
    const int start = std::min(first[d], srcSize - longest);
    axis.Start[d] = start;
    std::copy(windows[d].begin(), windows[d].end(),
              axis.Weights.begin() + size_t(d) * axis.Taps + (first[d] - start));
  }
  return axis;
}

#if defined(__x86_64__)
bool HaveAVX2() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return have;
}
#else
bool HaveAVX2() { return false; }
#endif

Image ResampleWith(Kernel kernel, const ImageView& src, int dstWidth, int dstHeight) {
  assert(src.Width > 0 && src.Height > 0 && dstWidth > 0 && dstHeight > 0);
  const RowKernels& run = kernel == Kernel::kAVX2 && HaveAVX2() ? kAVX2Kernels : kPlainKernels;
  const AxisWeights h = CatmullRomAxis(src.Width, dstWidth, run.paired ? 4 : 1);
  const AxisWeights v = CatmullRomAxis(src.Height, dstHeight, 1);
  const std::vector<int16_t> paired =
      run.paired ? pairedWeights(h, dstWidth) : std::vector<int16_t>{};
  const int n = src.Width * kBytesPerPixel;
  // One row of the first pass, with room for the padding taps of the second (zero).
  std::vector<int16_t> mid(size_t(n) + 4 * kBytesPerPixel, 0);
  std::vector<const uint8_t*> rows(v.Taps);

  Image out(dstWidth, dstHeight);
  for (int y = 0; y < dstHeight; ++y) {
    for (int k = 0; k < v.Taps; ++k) {
      rows[k] = src.Pixels + size_t(v.Start[y] + k) * size_t(src.Stride);
    }
    run.vertical(rows.data(), v.Weights.data() + size_t(y) * v.Taps, v.Taps, n, mid.data());
    run.horizontal(mid.data(), h, paired.data(), dstWidth,
                   out.Pixels.get() + size_t(y) * dstWidth * kBytesPerPixel);
  }
  return out;
}

}  // namespace detail

Image ResampleCatmullRom(const ImageView& src, int dstWidth, int dstHeight) {
  return detail::ResampleWith(detail::Kernel::kAVX2, src, dstWidth, dstHeight);
}

}  // namespace imaging
