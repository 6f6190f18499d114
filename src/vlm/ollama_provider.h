#pragma once
// vlm::OllamaProvider: the provider for "ollama" entries, over Ollama's native
// chat API ("/api/chat"): images travel as bare base64 beside the text, and a
// streamed answer arrives as newline-delimited JSON. Requests carry no key.
// Immutable and thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "vlm/config.h"
#include "vlm/provider.h"
#include "vlm/redact.h"

namespace vlm {

struct ollamaMessage {
  std::string role{};
  std::string content{};              // always written
  std::vector<std::string> images{};  // left out when empty
};

struct ollamaOptions {
  std::optional<double> temperature{};
  std::optional<double> top_p{};
  std::int64_t num_predict = 0;     // written when above 0
  std::vector<std::string> stop{};  // written when not empty
};

struct ollamaChatRequest {
  std::string model{};
  std::vector<ollamaMessage> messages{};
  bool stream = false;
  ollamaOptions options{};
};

struct ollamaChatResponse {
  std::string model{};
  std::string created_at{};
  ollamaMessage message{};
  bool done = false;
  std::string done_reason{};
  std::int64_t total_duration = 0;
  std::int64_t load_duration = 0;
  std::int64_t prompt_eval_count = 0;
  std::int64_t eval_count = 0;
  bool error = false;  // Ollama's error object ({"error": ...}) instead of an answer
};

// A decoded content's texts and images move out of `messages`.
[[nodiscard]] std::vector<ollamaMessage> convertToOllamaMessages(std::vector<Message> messages);
// The base64 text of a data URL, or a bare base64 string; empty when neither. It stays in
// the given string's buffer.
[[nodiscard]] std::string extractBase64FromDataURI(std::string s);
[[nodiscard]] ollamaOptions buildOllamaOptions(const ChatRequest& req);
// "" -> "stop"; every other reason unchanged.
[[nodiscard]] std::string mapDoneReason(std::string_view reason);

// The request body as compact JSON ("options" carries "num_ctx" 16384 first); the
// messages' texts and images move into it.
[[nodiscard]] std::string MarshalOllamaRequest(ollamaChatRequest req);
[[nodiscard]] base::Result<ollamaChatResponse> DecodeOllamaResponse(std::string_view text,
                                                                    bool firstValueOnly);

class OllamaProvider final : public Provider {
 public:
  OllamaProvider(ProviderConfig cfg, const ClientSettings& settings);

  // Provider
  base::Result<ChatResponse> ChatCompletion(const base::Context& ctx,
                                            ChatRequest req) const override;
  base::Result<std::unique_ptr<ChunkStream>> ChatCompletionStream(const base::Context& ctx,
                                                                  ChatRequest req) const override;
  base::Result<void> Close() override { return base::Ok(); }
  std::string Name() const override { return name_; }

  // What reading one stream keeps from chunk to chunk.
  struct NDJSONState {
    std::string id;      // the chunks' id, fixed when reading begins
    std::string model;   // the request's effective model, which every chunk carries
    bool done = false;   // the line with "done" true was read
    bool lines = false;  // a line was decoded: the body is a stream of lines
  };
  // The chunk of the next JSON line; nothing after the line with "done" true or at the end of
  // the body; a failed read, an error object or the end of `ctx` is one final error chunk. A
  // body whose first line is not one JSON object is read as one whole answer.
  [[nodiscard]] static std::optional<StreamChunk> nextNDJSONChunk(const base::Context& ctx,
                                                                  const LineSource& lines,
                                                                  NDJSONState& state);

 private:
  std::string body(ChatRequest& req, bool stream) const;

  std::string name_;
  std::string endpoint_;  // without trailing "/" and "/v1"
  std::string model_;
  detail::Secrets secrets_;        // the endpoint's credentials
  base::HttpClient client_;        // 300 s per request
  base::HttpClient streamClient_;  // the same connections, no time limit
};

// Never fails and contacts nobody.
[[nodiscard]] std::shared_ptr<OllamaProvider> NewOllamaProvider(ProviderConfig cfg,
                                                                ClientSettings settings = {});

}  // namespace vlm
