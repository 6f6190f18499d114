#pragma once
// The JSON form of the chat model (vlm/chat.h). Writing follows each member's
// rule (always written, left out when empty, null when absent) in declared
// order; reading ignores unknown members, leaves a field empty for a missing
// member or null, and fails on a value of the wrong type. Plain functions,
// thread-safe. Heavy header: for the providers and the chat endpoint only.
//
//   std::string body = vlm::Marshal(req);
//   base::Result<vlm::ChatResponse> resp = vlm::UnmarshalChatResponse(text);

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vlm/chat.h"

namespace vlm {

[[nodiscard]] nlohmann::ordered_json ToJSON(const ContentPart& part);
[[nodiscard]] nlohmann::ordered_json ToJSON(const MessageContent& content);
[[nodiscard]] nlohmann::ordered_json ToJSON(const Message& message);
[[nodiscard]] nlohmann::ordered_json ToJSON(const ChatRequest& request);
[[nodiscard]] nlohmann::ordered_json ToJSON(const ChatResponse& response);
[[nodiscard]] nlohmann::ordered_json ToJSON(const StreamChunk& chunk);

// Compact text (base::json::Dump).
[[nodiscard]] std::string Marshal(const ChatRequest& request);
// The same text for a request the caller gives up: its decoded contents are moved, and
// given back as they are written (base::json::DumpOwned).
[[nodiscard]] std::string Marshal(ChatRequest&& request);
[[nodiscard]] std::string Marshal(const ChatResponse& response);

// Message contents are moved out of the value.
[[nodiscard]] base::Result<ChatRequest> DecodeChatRequest(nlohmann::ordered_json value);
[[nodiscard]] base::Result<ChatResponse> DecodeChatResponse(nlohmann::ordered_json value);
[[nodiscard]] base::Result<StreamChunk> DecodeStreamChunk(const nlohmann::ordered_json& value);

// From text: the whole text must be one JSON value.
[[nodiscard]] base::Result<ChatRequest> UnmarshalChatRequest(std::string_view text);
[[nodiscard]] base::Result<ChatResponse> UnmarshalChatResponse(std::string_view text);
[[nodiscard]] base::Result<StreamChunk> UnmarshalStreamChunk(std::string_view text);

}  // namespace vlm
