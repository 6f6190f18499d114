#include "desktop/sample_pool.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

namespace desktop {
namespace {

// Left uninitialised: a new buffer holds no sample, and its producer writes every byte.
// Clearing it would fault in all of its pages at once, which on a busy core takes seconds
// that nothing can cut short; the producer's writes fault them in as it goes.
class HeapMemory : public SampleMemory {
 public:
  HeapMemory(std::unique_ptr<uint8_t[]> bytes, size_t size)
      : bytes_(std::move(bytes)), size_(size) {}
  uint8_t* Data() override { return bytes_.get(); }
  size_t Size() const override { return size_; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_;
};

std::shared_ptr<SampleMemory> NewHeapMemory(size_t size) {
  try {
    return std::make_shared<HeapMemory>(std::make_unique_for_overwrite<uint8_t[]>(size), size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

std::shared_ptr<SamplePool> SamplePool::New(AllocateSampleMemory allocate) {
  if (!allocate) allocate = NewHeapMemory;
  return std::shared_ptr<SamplePool>(new SamplePool(std::move(allocate)));
}

std::shared_ptr<SampleBuffer> SamplePool::Take(size_t size) {
  std::unique_ptr<SampleBuffer> buffer;
  std::vector<std::unique_ptr<SampleBuffer>> unneeded;  // freed outside the lock
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (size != size_) {
      unneeded = std::move(free_);  // a new picture size: the old buffers are of no use
      free_.clear();
      size_ = size;
      ++generation_;
      live_ = out_ = peak_ = lastPeak_ = 0;
    }
    generation = generation_;
    if (!free_.empty()) {
      buffer = std::move(free_.back());
      free_.pop_back();
      taken();
    }
  }
  unneeded.clear();
  if (!buffer) {
    auto memory = allocate_(size);
    if (!memory || memory->Size() != size) return nullptr;
    buffer = std::make_unique<SampleBuffer>(SampleBuffer{std::move(memory)});
    std::lock_guard lock(mu_);
    ++allocated_;
    if (generation == generation_) {
      ++live_;
      taken();
    }
  }
  // Comes back to the pool, or is freed when the pool has gone.
  return std::shared_ptr<SampleBuffer>(buffer.release(),
                                       [weak = weak_from_this(), generation](SampleBuffer* b) {
                                         if (auto pool = weak.lock())
                                           pool->giveBack(b, generation);
                                         else
                                           delete b;
                                       });
}

size_t SamplePool::Allocated() const {
  std::lock_guard lock(mu_);
  return allocated_;
}

void SamplePool::taken() {
  peak_ = std::max(peak_, ++out_);
  if (++takes_ % kPeakWindow == 0) lastPeak_ = std::exchange(peak_, out_);
}

void SamplePool::giveBack(SampleBuffer* buffer, uint64_t generation) {
  std::unique_ptr<SampleBuffer> owned(buffer);  // freed, when not kept, outside the lock
  std::lock_guard lock(mu_);
  if (generation != generation_) return;  // of an earlier picture size
  --out_;
  if (live_ <= std::max(peak_, lastPeak_) && free_.size() < kMaxFree) {
    free_.push_back(std::move(owned));
    return;
  }
  --live_;
}

}  // namespace desktop
