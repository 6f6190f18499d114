#include "desktop/sample_pool.h"

#include <utility>

namespace desktop {

std::shared_ptr<SamplePool> SamplePool::New() {
  return std::shared_ptr<SamplePool>(new SamplePool());
}

std::shared_ptr<SampleBuffer> SamplePool::Take(size_t size) {
  std::unique_ptr<SampleBuffer> buffer;
  {
    std::lock_guard lock(mu_);
    if (size != size_) {
      free_.clear();  // a new picture size: the old buffers are of no use
      size_ = size;
    }
    if (!free_.empty()) {
      buffer = std::move(free_.back());
      free_.pop_back();
    } else {
      ++allocated_;
    }
  }
  if (!buffer) buffer = std::make_unique<SampleBuffer>(SampleBuffer{std::vector<uint8_t>(size)});
  // Comes back to the pool, or is freed when the pool has gone.
  return std::shared_ptr<SampleBuffer>(buffer.release(),
                                       [weak = weak_from_this()](SampleBuffer* b) {
                                         if (auto pool = weak.lock())
                                           pool->giveBack(b);
                                         else
                                           delete b;
                                       });
}

size_t SamplePool::Allocated() const {
  std::lock_guard lock(mu_);
  return allocated_;
}

void SamplePool::giveBack(SampleBuffer* buffer) {
  std::unique_ptr<SampleBuffer> owned(buffer);
  std::lock_guard lock(mu_);
  if (owned->bytes.size() == size_ && free_.size() < kKeepFree) free_.push_back(std::move(owned));
}

}  // namespace desktop
