#pragma once
// vlm::ChunkStream: a streamed answer, read chunk by chunk on the consumer's own thread. Next
// waits until the service has sent the next chunk or the stream has ended; a chunk with Error
// set (a failed read, or the end of the context the stream was opened with, which stops a
// waiting Next at once) is always the last. Owned by one consumer thread; destroying the
// stream, or reading it to its end, ends the request that feeds it and releases the connection.
//
//   auto stream = provider->ChatCompletionStream(ctx, req);
//   while (auto chunk = (*stream)->Next()) { if (chunk->Error) break; Relay(*chunk); }

#include <functional>
#include <optional>

#include "vlm/chat.h"

namespace vlm {

class ChunkStream {
 public:
  // Reads on to the next chunk: nothing at the end of the answer, a chunk with Error set when
  // reading fails. Not called again after either.
  using Source = std::move_only_function<std::optional<StreamChunk>()>;

  explicit ChunkStream(Source source) : source_(std::move(source)) {}
  ChunkStream(const ChunkStream&) = delete;
  ChunkStream& operator=(const ChunkStream&) = delete;

  // The next chunk, waiting for it; nothing once the stream has ended or failed.
  [[nodiscard]] std::optional<StreamChunk> Next();

 private:
  Source source_;  // empty once the stream has ended
};

}  // namespace vlm
