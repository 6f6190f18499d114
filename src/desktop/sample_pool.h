#pragma once
// desktop::SamplePool: the reused pixel buffers of one stream, so that a steady stream
// allocates nothing and touches no fresh pages. A buffer taken from the pool comes back
// when its last holder lets go of it (the sample queue, the capture code's slot, frames
// made from it), whichever thread that is. The pool keeps as many buffers of the current
// size as were out at once lately (a stream with lagging readers holds about seven: a
// reader's queue of four, the frame in its hands, the newest frame and the one being
// grabbed). Holders let go in bursts (a queue drained at once, a consumer catching up),
// and a buffer freed then is allocated again a few frames later, its pages faulted in
// afresh, 8,100 of them for a 4K frame; but a peak that has passed (a slow moment of the
// machine) does not keep its memory for good. Holders never see a buffer rewritten: it is
// handed out again only once nobody holds it. The bytes live in heap memory unless the
// producer gives the pool memory of its own kind (shared memory that the X server writes
// into). Thread-safe.
//
//   auto pool = desktop::SamplePool::New();
//   std::shared_ptr<desktop::SampleBuffer> buffer = pool->Take(width * height * 4);

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace desktop {

// The bytes of one buffer. Freed by whichever thread lets go of the buffer last.
class SampleMemory {
 public:
  virtual ~SampleMemory() = default;
  virtual uint8_t* Data() = 0;
  virtual size_t Size() const = 0;
};

// Memory of `size` bytes, or nothing when there is none.
using AllocateSampleMemory = std::function<std::shared_ptr<SampleMemory>(size_t size)>;

struct SampleBuffer {
  std::shared_ptr<SampleMemory> memory;
  // Which of the stream's samples the bytes hold, 0 for none: a producer that knows what
  // changed since then rewrites only that.
  uint64_t content = 0;

  uint8_t* data() const { return memory->Data(); }
  size_t size() const { return memory->Size(); }
};

class SamplePool : public std::enable_shared_from_this<SamplePool> {
 public:
  // Free buffers kept at most, far above what the holders' queues can take: a guard, not
  // a budget.
  static constexpr size_t kMaxFree = 64;
  // Takes over which the most buffers out at once is remembered (about ten seconds of a
  // stream at 30 fps); the pool keeps what the last two such windows needed.
  static constexpr size_t kPeakWindow = 300;

  // Buffers in heap memory, or in what `allocate` gives.
  [[nodiscard]] static std::shared_ptr<SamplePool> New(AllocateSampleMemory allocate = nullptr);

  // A buffer of `size` bytes (its contents are whatever it held last), free or new;
  // nothing when no memory could be had.
  [[nodiscard]] std::shared_ptr<SampleBuffer> Take(size_t size);
  // Buffers allocated so far: what the steady state should stop growing.
  [[nodiscard]] size_t Allocated() const;

 private:
  explicit SamplePool(AllocateSampleMemory allocate) : allocate_(std::move(allocate)) {}
  void taken();  // under mu_
  void giveBack(SampleBuffer* buffer, uint64_t generation);

  const AllocateSampleMemory allocate_;
  mutable std::mutex mu_;
  size_t size_ = 0;
  std::vector<std::unique_ptr<SampleBuffer>> free_;
  size_t allocated_ = 0;
  // Of the current size only: a new size starts a new generation.
  uint64_t generation_ = 0;
  size_t live_ = 0;                 // buffers alive, out or free
  size_t out_ = 0;                  // buffers held by someone
  size_t peak_ = 0, lastPeak_ = 0;  // most out at once in this window and the one before
  size_t takes_ = 0;
};

}  // namespace desktop
