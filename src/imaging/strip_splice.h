#pragma once
// What the strip encoder keeps of each strip between frames, and the splicing of fresh
// MCUs into a strip's kept bits: finding MCU boundaries in libjpeg's bits, where a fresh
// encoding ends, and the assembly of the new segment. Plain values, not synchronised.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/recycler.h"
#include "imaging/jpeg_entropy.h"

namespace imaging::detail {

// MCUs [from, to) of a strip encoded anew in this frame: libjpeg's bits for them, from an
// encoding of columns that starts one MCU earlier (when there is one), so that their DC
// differences follow from the MCU before them as in the whole frame.
struct Fresh {
  int from = 0, to = 0;
  // Whether the encoding went on to MCU `to`, kept and unchanged: its known bits at the
  // end show where the fresh ones end without reading them all.
  bool throughNext = false;
  std::vector<uint8_t> bits;  // the encoding's segment of this strip, unstuffed
  uint64_t startBit = 0, bitCount = 0;
  std::vector<uint32_t> starts;  // each MCU's first bit from startBit; empty: not read
};

// An MCU offset not found yet (inside bits spliced in without reading them).
inline constexpr uint32_t kUnknown = UINT32_MAX;

// Buffers of strip segments, reused once no message holds them any more.
using Segments = base::Recycler<std::vector<uint8_t>>;

struct Strip {
  // The entropy-coded segment, stuffed, and the marker after it; null before the first
  // encoding. Never changed once made: messages may still hold it.
  std::shared_ptr<std::vector<uint8_t>> bytes;
  // Whether bits and offsets describe bytes; made when a part of the strip changes first.
  bool indexed = false;
  std::vector<uint8_t> bits;       // the segment unstuffed
  std::vector<uint32_t> offsets;   // each MCU's first bit in bits or kUnknown, and their end
  std::vector<uint8_t> spareBits;  // the next bits and offsets, kept for their memory
  std::vector<uint32_t> spareOffsets;
  enum class Plan { kKeep, kDirect, kSpliced } plan = Plan::kKeep;
  std::vector<Fresh> fresh;  // this frame's, left to right; their buffers kept
  size_t freshUsed = 0;
};

// An empty buffer for a strip's segment of about `bytes`, with room for them.
[[nodiscard]] std::shared_ptr<std::vector<uint8_t>> TakeSegment(Segments& segments, size_t bytes);

// Ends strip i of `count` with the marker after it: RST0..RST7 in turn, EOI after the last.
void EndSegment(std::vector<uint8_t>& segment, int i, int count);

// MCU starts of `count` MCUs in `bits` from bit `at`, into starts[0..count] (the last one:
// their end) relative to `base`; false where the bits end first or hold no valid code.
[[nodiscard]] bool FindMCUs(const MCUReader& reader, const uint8_t* bits, size_t bytes, uint64_t at,
                            int count, uint64_t base, uint32_t* starts);

// Makes offsets[m] known, reading MCUs from the last known offset before it.
[[nodiscard]] bool FindOffset(Strip& strip, int m, const MCUReader& reader);

// Where the fresh MCUs of `f` end in its `bytes` of bits: before the kept MCU f.to that the
// encoding ended with, followed only by fill bits (1s); 0 when that is not unambiguous.
[[nodiscard]] uint64_t FreshEnd(const Fresh& f, size_t bytes, const Strip& strip);

// The new segment of strip i of `count`: its kept bits with this frame's fresh ones in
// their place.
[[nodiscard]] bool Assemble(Strip& strip, int i, int count, int columns, const MCUReader& reader,
                            Segments& segments);

}  // namespace imaging::detail
