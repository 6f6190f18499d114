#pragma once
// Small helpers the provider and router tests share.

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "vlm/chat.h"
#include "vlm/chunk_stream.h"

namespace vlm::testing {

// A request with one user message.
inline ChatRequest Ask(std::string text, std::string model = {}) {
  ChatRequest r;
  r.Model = std::move(model);
  r.Messages.push_back(Message{"user", std::move(text)});
  return r;
}

// A copy that shares no decoded content with `req`: giving it up moves its contents.
inline ChatRequest Unshared(ChatRequest req) {
  for (auto& m : req.Messages)
    if (const auto* json = m.Content.JSON()) m.Content = MessageContent::FromJSON(*json);
  return req;
}

// Every chunk of a stream, up to its end.
inline std::vector<StreamChunk> Drain(ChunkStream& s) {
  std::vector<StreamChunk> out;
  while (auto c = s.Receive()) out.push_back(std::move(*c));
  return out;
}

}  // namespace vlm::testing
