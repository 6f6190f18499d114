/*
 * Bounds the samples waiting on an output's queue with a counter shared with the queued blocks,
 * and lets a stop discard them with a generation number. Take refuses a buffer once the count
 * reaches queue_depth_. Deliver raises the count and queues a block that remembers the generation
 * at queueing time. DropQueued advances the generation, so every earlier block returns before its
 * handler runs.
 */
#include "desktop/sample_hand_off.h"

#include <algorithm>
#include <utility>

namespace desktop {

SampleHandOff::SampleHandOff(int32_t queue_depth, AllocateSampleMemory allocate)
    : queue_depth_(std::max(queue_depth, 1)), pool_(SamplePool::New(std::move(allocate))) {}

std::shared_ptr<SampleBuffer> SampleHandOff::Take(size_t size) {
  if (queued_->count >= queue_depth_) return nullptr;
  return pool_->Take(size);
}

void SampleHandOff::Deliver(SampleHandler handler, DispatchQueue& queue,
                            std::shared_ptr<SampleBuffer> buffer, int32_t width, int32_t height,
                            DamageGrid::Changes changes,
                            std::shared_ptr<const SampleVersions> versions) {
  ++queued_->count;
  // Counted out when the block goes, whether its handler ran or it was dropped.
  std::shared_ptr<void> counted(nullptr, [queued = queued_](void*) { --queued->count; });
  queue.Async([handler = std::move(handler), buffer = std::move(buffer), width, height,
               changes = std::move(changes), versions = std::move(versions),
               counted = std::move(counted), queued = queued_,
               generation = queued_->generation.load()]() mutable {
    if (queued->generation != generation) return;
    // Read before `buffer` moves into owner, after which it would be null.
    const uint8_t* pixels = buffer->data();
    handler(PixelBuffer{.width = width,
                        .height = height,
                        .bytes_per_row = static_cast<size_t>(width) * 4,
                        .base_address = pixels,
                        .owner = std::move(buffer),
                        .all_rows_changed = changes.all,
                        .changed_rows = std::move(changes.rows),
                        .changed_tiles = std::move(changes.tiles),
                        .versions = std::move(versions)});
  });
}

// The count is left alone: it drops only as the dropped blocks are destroyed.
void SampleHandOff::DropQueued() { ++queued_->generation; }

}  // namespace desktop
