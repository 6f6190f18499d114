#pragma once
// The chat model that every model call of the system speaks: requests, complete
// answers and streamed chunks, with the OpenAI chat-completions JSON names (the
// codec is in vlm/chat_json.h). Plain values; copying is cheap enough for one
// request (a decoded JSON content is shared, never changed while shared).
//
//   vlm::ChatRequest req;
//   req.Messages.push_back({"user", std::vector<vlm::ContentPart>{
//       vlm::TextPart("What is on the screen?"), vlm::ImagePart(vlm::JPEGDataURL(jpeg))}});
//
// Images travel as data URLs: "data:image/jpeg;base64," and the JPEG in standard base64.

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace vlm {

struct ImageURL {
  std::string URL{};
  std::string Detail{};  // left out when empty
};

struct ContentPart {
  std::string Type{};  // "text" or "image_url"
  std::string Text{};  // left out when empty
  std::optional<vlm::ImageURL> ImageURL{};
};

[[nodiscard]] ContentPart TextPart(std::string text);
[[nodiscard]] ContentPart ImagePart(std::string url, std::string detail = {});
// "data:image/jpeg;base64," followed by the JPEG in standard base64.
[[nodiscard]] std::string JPEGDataURL(std::span<const std::uint8_t> jpeg);

// A message's content: absent (written as null), a text, the typed part list the
// system's callers build, or any JSON value as a client or service sent it, kept
// unchanged so that it is written back exactly.
class MessageContent {
 public:
  MessageContent() = default;
  MessageContent(std::string text) : value_(std::move(text)) {}  // NOLINT: implicit on purpose
  MessageContent(const char* text) : value_(std::string(text)) {}
  MessageContent(std::vector<ContentPart> parts) : value_(std::move(parts)) {}
  // A decoded value: a JSON string becomes a text and null becomes absent.
  [[nodiscard]] static MessageContent FromJSON(nlohmann::ordered_json value);

  bool IsAbsent() const { return std::holds_alternative<std::monostate>(value_); }
  const std::string* Text() const { return std::get_if<std::string>(&value_); }
  const std::vector<ContentPart>* Parts() const {
    return std::get_if<std::vector<ContentPart>>(&value_);
  }
  // The decoded JSON value (never a string or null), or null when the content has another form.
  const nlohmann::ordered_json* JSON() const;
  // The same value for a caller that gives this content up: moved out unless it is shared.
  // Null when the content has another form.
  [[nodiscard]] nlohmann::ordered_json TakeJSON() &&;

 private:
  std::variant<std::monostate, std::string, std::vector<ContentPart>,
               std::shared_ptr<nlohmann::ordered_json>>
      value_;
};

struct Message {
  std::string Role{};
  vlm::MessageContent Content{};

  // The reply text: the text itself, or the texts of a list's "text" parts joined
  // without separator; empty for anything else.
  [[nodiscard]] std::string GetTextContent() const;
};

struct ChatRequest {
  std::string Model{};  // empty: the provider's configured model
  std::vector<Message> Messages{};
  std::int64_t MaxTokens = 0;           // left out when 0
  std::optional<double> Temperature{};  // left out when absent
  std::optional<double> TopP{};         // left out when absent
  bool Stream = false;                  // left out when false
  std::vector<std::string> Stop{};      // left out when empty
};

struct Usage {
  std::int64_t PromptTokens = 0;
  std::int64_t CompletionTokens = 0;
  std::int64_t TotalTokens = 0;
};

struct Choice {
  std::int64_t Index = 0;
  vlm::Message Message{};
  std::string FinishReason{};  // always written, also when empty
};

struct ChatResponse {
  std::string ID{};
  std::string Object{};
  std::int64_t Created = 0;
  std::string Model{};
  std::vector<Choice> Choices{};      // none is written as null...
  bool EmptyChoiceList = false;       // ...unless the service sent an empty list
  std::optional<vlm::Usage> Usage{};  // left out when absent
};

struct Delta {
  std::string Role{};     // left out when empty
  std::string Content{};  // left out when empty
};

struct StreamDelta {
  std::int64_t Index = 0;
  vlm::Delta Delta{};
  std::string FinishReason{};  // left out when empty
};

struct StreamChunk {
  std::string ID{};
  std::string Object{};
  std::int64_t Created = 0;
  std::string Model{};
  std::optional<std::vector<StreamDelta>> Choices{};  // written as null when absent
  // Set on the last chunk of a failed stream, which carries nothing else; never in JSON.
  std::optional<base::Error> Error{};

  // The five answer members as one compact JSON object; never "error".
  [[nodiscard]] std::string MarshalJSON() const;
};

}  // namespace vlm
