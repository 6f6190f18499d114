#include "vlm/chunk_stream.h"

namespace vlm {

std::optional<StreamChunk> ChunkStream::Next() {
  if (!source_) return std::nullopt;
  std::optional<StreamChunk> chunk = source_();
  // The source goes with the end, and the connection it holds with it.
  if (!chunk || chunk->Error) source_ = nullptr;
  return chunk;
}

}  // namespace vlm
