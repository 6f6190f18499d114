// A body of POST /v1/chat/completions: read as the route reads it, then turned into each
// provider's request as the relay sends it on, and the model services' answers read
// back from the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_fields.h"
#include "quiet_log.h"
#include "vlm/chat_json.h"
#include "vlm/gemini_provider.h"
#include "vlm/ollama_provider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLog();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto doc = base::json::ParseFirst(text)) {
    if (auto req = vlm::DecodeChatRequest(*doc)) {
      (void)vlm::Marshal(*req);
      (void)vlm::MarshalGeminiRequest(vlm::GeminiProvider::toGeminiRequest(*req));
      vlm::ollamaChatRequest ollama{.model = req->Model,
                                    .messages = vlm::convertToOllamaMessages(req->Messages),
                                    .options = vlm::buildOllamaOptions(*req)};
      (void)vlm::MarshalOllamaRequest(ollama);
    }
  }
  if (auto resp = vlm::UnmarshalChatResponse(text)) (void)vlm::Marshal(*resp);
  if (auto chunk = vlm::UnmarshalStreamChunk(text)) (void)chunk->MarshalJSON();
  if (auto gemini = vlm::UnmarshalGeminiResponse(text))
    (void)vlm::GeminiProvider::fromGeminiResponse("m", *gemini);
  (void)vlm::DecodeOllamaResponse(text, true);
  return 0;
}
