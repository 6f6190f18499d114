#include "vlm/chunk_stream.h"

namespace vlm {

ChunkStream::ChunkStream(std::size_t capacity, base::Context ctx, Reader reader)
    : queue_(std::make_shared<Queue>(capacity)), ctx_(std::move(ctx)) {
  reader_ = std::jthread([queue = queue_, ctx = ctx_, reader = std::move(reader)] {
    reader(ctx, *queue);
    queue->Close();
  });
}

ChunkStream::~ChunkStream() {
  // Nobody reads any more: a reader waiting for room or for the service gives up.
  queue_->Close();
  ctx_.Cancel();
}

}  // namespace vlm
