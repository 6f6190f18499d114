#pragma once
// vlm::ChunkStream: the receiving side of a streamed answer, a bounded queue of
// chunks that one reader task of its own fills. The consumer reads until Receive
// yields nothing; a chunk with Error set is always the last. The reader waits
// while the queue is full and never drops a chunk. Owned by the consumer:
// destroying the stream ends a reader that still runs (its context is cancelled
// and the queue closed) and joins it. Receive is for one consumer thread.
//
//   auto stream = provider->ChatCompletionStream(ctx, req);
//   while (auto chunk = (*stream)->Receive()) { if (chunk->Error) break; Relay(*chunk); }

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "vlm/chat.h"

namespace vlm {

class ChunkStream {
 public:
  using Queue = base::Channel<StreamChunk>;
  // Fills the queue with Queue::Send and returns; the queue is closed after it.
  using Reader = std::function<void(const base::Context& ctx, Queue& queue)>;

  // Starts `reader` on its own thread with `ctx`, a context made for this stream
  // (Context::WithCancel), which the destructor cancels; so the request that feeds
  // the reader should be bound to it too.
  ChunkStream(std::size_t capacity, base::Context ctx, Reader reader);
  ~ChunkStream();
  ChunkStream(const ChunkStream&) = delete;
  ChunkStream& operator=(const ChunkStream&) = delete;

  // The next chunk, waiting for it; nothing once the reader has ended and all is read.
  std::optional<StreamChunk> Receive() { return queue_->Receive(); }
  std::size_t Capacity() const { return queue_->Capacity(); }

 private:
  std::shared_ptr<Queue> queue_;
  base::Context ctx_;
  std::jthread reader_;
};

}  // namespace vlm
