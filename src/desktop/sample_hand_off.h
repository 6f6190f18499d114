#pragma once
// desktop::SampleHandOff: how a stream hands its samples to its output. Each sample is a
// buffer of the stream's pool that the sample holds (the pixels are shared, never copied,
// and the buffer comes back when the last holder lets go), delivered on the output's queue
// with what changed in it. At most `queue_depth` samples wait for their handler at once;
// buffers held after the handler has run are not bounded here. Thread-safe.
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

 private:
  const int32_t queue_depth_;
  const std::shared_ptr<SamplePool> pool_;
  // Samples queued whose handler has not run yet.
  const std::shared_ptr<std::atomic<int>> in_flight_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace desktop
