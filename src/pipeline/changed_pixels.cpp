#include "pipeline/changed_pixels.h"

#include <cstring>
#include <initializer_list>

// The clone resolver runs while the program is being loaded, before a sanitizer's
// runtime is up, and crashes instrumented builds: those get the default code only.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define PELKO_AVX2_CLONE
#else
#define PELKO_AVX2_CLONE __attribute__((target_clones("avx2", "default")))
#endif

// A sanitizer that checks every byte the loops read makes a frame take longer than the
// frame interval, and the pipeline's queue full at shutdown. Under one, the loops run
// uninstrumented and both pixel ranges are checked as wholes first: for races under
// ThreadSanitizer, for bounds and freed memory under AddressSanitizer.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_read_range(const void* addr, unsigned long size);
#define PELKO_RANGE_CHECKED __attribute__((no_sanitize("thread")))
#elif defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define PELKO_RANGE_CHECKED __attribute__((no_sanitize("address")))
#else
#define PELKO_RANGE_CHECKED
#endif

namespace pipeline {

// Two loops over a block that stays in L1: per byte a 0/0xFF flag from the saturated
// absolute difference, then per pixel whether a colour byte is flagged. Both are plain
// byte and word loops that the compiler turns into SIMD; the AVX2 clone is chosen at
// load time where the processor has it.
namespace {

PELKO_AVX2_CLONE PELKO_RANGE_CHECKED int64_t countIn(const uint8_t* a, const uint8_t* b, size_t n) {
  constexpr size_t kBlock = 256;                  // pixels
  constexpr uint32_t kColourBytes = 0x00FFFFFFu;  // little-endian: bytes 0..2 of a pixel
  alignas(64) uint8_t flags[kBlock * 4];
  int64_t changed = 0;
  for (size_t start = 0; start < n; start += kBlock) {
    const size_t m = n - start < kBlock ? n - start : kBlock;
    const uint8_t* p = a + 4 * start;
    const uint8_t* q = b + 4 * start;
    for (size_t j = 0; j < 4 * m; ++j) {
      const uint8_t d = p[j] > q[j] ? uint8_t(p[j] - q[j]) : uint8_t(q[j] - p[j]);
      flags[j] = d > kPixelDiffThreshold ? 0xFF : 0;
    }
    uint32_t blockChanged = 0;
    for (size_t k = 0; k < m; ++k) {
      uint32_t word;
      std::memcpy(&word, flags + 4 * k, 4);
      blockChanged += (word & kColourBytes) != 0;
    }
    changed += blockChanged;
  }
  return changed;
}

}  // namespace

int64_t countChangedPixels(const uint8_t* a, const uint8_t* b, size_t n) {
#if defined(__SANITIZE_THREAD__)
  __tsan_read_range(a, 4 * n);
  __tsan_read_range(b, 4 * n);
#elif defined(__SANITIZE_ADDRESS__)
  for (const uint8_t* range : {a, b})
    if (const void* bad = __asan_region_is_poisoned(const_cast<uint8_t*>(range), 4 * n))
      (void)*static_cast<const volatile uint8_t*>(bad);  // an instrumented read: the report
#endif
  return countIn(a, b, n);
}

}  // namespace pipeline
