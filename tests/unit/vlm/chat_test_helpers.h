#pragma once
// Small helpers the provider and router tests share.

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "vlm/chat.h"
#include "vlm/chunk_stream.h"
#include "vlm/config.h"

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
  while (auto c = s.Next()) out.push_back(std::move(*c));
  return out;
}

// A configuration entry whose model is "m-" and its name.
inline ProviderConfig Entry(std::string name, std::string type, std::string endpoint,
                            bool active = false, std::string key = {}) {
  std::string model = "m-" + name;
  return ProviderConfig{.Name = std::move(name),
                        .Type = std::move(type),
                        .Endpoint = std::move(endpoint),
                        .APIKey = std::move(key),
                        .Model = std::move(model),
                        .Active = active};
}

}  // namespace vlm::testing
