#pragma once
// desktop::SampleHandOff: how a stream hands its samples to its output. Each sample is a
// buffer of the stream's pool that the sample holds (the pixels are shared, never copied,
// and the buffer comes back when the last holder lets go), delivered on the output's queue
// with what changed in it. At most `queue_depth` samples wait for their handler at once;
// buffers held after the handler has run are not bounded here. A stopping stream drops
// the samples still queued instead of waiting for their handler. Thread-safe.
//
//   desktop::SampleHandOff hand_off(config.queue_depth);
//   if (auto buffer = hand_off.Take(width * 4 * height)) {
//     ... write the pixels ...
//     hand_off.Deliver(handler, *queue, std::move(buffer), width, height, changes, versions);
//   }

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "desktop/damage_grid.h"
#include "desktop/dispatch_queue.h"
#include "desktop/sample_pool.h"
#include "desktop/stream.h"

namespace desktop {

class SampleHandOff {
 public:
  // Buffers in heap memory, or in what `allocate` gives.
  explicit SampleHandOff(int32_t queue_depth, AllocateSampleMemory allocate = nullptr);

  // A buffer of `size` bytes for the next sample (holding whatever it held last); nothing
  // while the queue is full or when there is no memory.
  [[nodiscard]] std::shared_ptr<SampleBuffer> Take(size_t size);
  // Queues the sample in `buffer` (packed rows of `width` × 4 bytes) for `handler`.
  void Deliver(SampleHandler handler, DispatchQueue& queue, std::shared_ptr<SampleBuffer> buffer,
               int32_t width, int32_t height, DamageGrid::Changes changes,
               std::shared_ptr<const SampleVersions> versions);
  // The samples queued so far whose handler has not begun never reach it: their buffers
  // come back as their queue gets to them. A handler already running goes on.
  void DropQueued();

 private:
  // Shared with the queued samples, which may outlive the hand-off.
  struct Queued {
    std::atomic<int> count{0};            // queued samples not yet gone from their queue
    std::atomic<uint64_t> generation{0};  // a sample of an earlier one is dropped
  };

  const int32_t queue_depth_;
  const std::shared_ptr<SamplePool> pool_;
  const std::shared_ptr<Queued> queued_ = std::make_shared<Queued>();
};

}  // namespace desktop
