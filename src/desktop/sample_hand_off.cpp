#include "desktop/sample_hand_off.h"

#include <algorithm>
#include <utility>

namespace desktop {

SampleHandOff::SampleHandOff(int32_t queue_depth, AllocateSampleMemory allocate)
    : queue_depth_(std::max(queue_depth, 1)), pool_(SamplePool::New(std::move(allocate))) {}

std::shared_ptr<SampleBuffer> SampleHandOff::Take(size_t size) {
  if (*in_flight_ >= queue_depth_) return nullptr;
  return pool_->Take(size);
}

void SampleHandOff::Deliver(SampleHandler handler, DispatchQueue& queue,
                            std::shared_ptr<SampleBuffer> buffer, int32_t width, int32_t height,
                            DamageGrid::Changes changes,
                            std::shared_ptr<const SampleVersions> versions) {
  ++*in_flight_;
  queue.Async([handler = std::move(handler), buffer = std::move(buffer), width, height,
               changes = std::move(changes), versions = std::move(versions),
               in_flight = in_flight_]() mutable {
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
    --*in_flight;
  });
}

}  // namespace desktop
