#pragma once
// The strip encoder's plan of one frame: which strips keep their bytes, which libjpeg
// encodes whole and which get fresh MCUs spliced in, cut into jobs that the workers share.
// Plain values, not synchronised.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "imaging/jpeg_entropy.h"
#include "imaging/strip_splice.h"

namespace imaging::detail {

// A piece of work: strips [first, last) whole by libjpeg, or their MCUs [from, to).
struct Job {
  bool direct;
  int first, last;
  int from, to;
  bool throughNext;
};

// Kept between frames for its memory.
struct FramePlan {
  std::vector<Job> jobs;
  int work = 0;                    // MCUs libjpeg encodes, and what finding kept MCUs costs
  uint64_t spliced = 0;            // MCUs spliced in anew
  std::vector<size_t> open, next;  // while planning: jobs of fresh MCUs that end at a strip

  // Whether the work is worth waking the threads for.
  [[nodiscard]] bool Spread() const;
};

// Plans each of `strips` (`columns` MCUs wide) for this frame and fills plan.jobs. With
// `reuse`, `now` and `was` are the tile numbers of this frame and the last one, and a strip
// keeps the bytes of the MCUs whose number did not change; pending[i] becomes the number of
// fresh pieces of strip i. `slots` threads (the caller among them) share the work. False
// when a kept strip's bits cannot be read: then nothing of the strips may be reused.
[[nodiscard]] bool PlanFrame(std::vector<Strip>& strips, int columns, bool reuse,
                             std::span<const uint64_t> now, std::span<const uint64_t> was,
                             const MCUReader& reader, size_t slots, std::atomic<int>* pending,
                             FramePlan& plan);

}  // namespace imaging::detail
