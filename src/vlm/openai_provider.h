#pragma once
// vlm::OpenAIProvider: the provider for any service that speaks the OpenAI
// chat-completions protocol (a hosted API, a gateway, a local inference server).
// Requests go out unchanged as JSON; streamed answers arrive as Server-Sent
// Events and are relayed chunk by chunk. Built by the router from an "openai"
// entry; immutable and thread-safe.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "vlm/config.h"
#include "vlm/provider.h"
#include "vlm/redact.h"

namespace vlm {

// Whether an endpoint is on this machine: it contains "localhost", "127.0.0.1" or
// "[::1]" anywhere. Local endpoints are reached without any proxy.
[[nodiscard]] bool isLocalEndpoint(std::string_view endpoint);

class OpenAIProvider final : public Provider {
 public:
  OpenAIProvider(ProviderConfig cfg, const ClientSettings& settings);

  // Provider
  base::Result<ChatResponse> ChatCompletion(const base::Context& ctx,
                                            ChatRequest req) const override;
  base::Result<std::unique_ptr<ChunkStream>> ChatCompletionStream(const base::Context& ctx,
                                                                  ChatRequest req) const override;
  base::Result<void> Close() override { return base::Ok(); }
  std::string Name() const override { return name_; }

  // What reading one event stream keeps from chunk to chunk.
  struct SSEState {
    std::string key{};    // kept out of error texts and log lines
    std::string url{};    // the request's, for the error texts
    bool events = false;  // the body began as an event stream
  };
  // The event-stream reader: the chunk of the next "data: " line, nothing when the body ends
  // or at "data: [DONE]"; a failed read, an error object or the end of `ctx` is one final
  // error chunk. A body that does not begin as an event stream is read as a whole answer,
  // which becomes the stream's one chunk. Lines are to end at "\n", "\r\n" or a bare "\r".
  [[nodiscard]] static std::optional<StreamChunk> nextSSEChunk(const base::Context& ctx,
                                                               const LineSource& lines,
                                                               SSEState& state);

 private:
  base::Result<base::HttpRequest> newRequest(ChatRequest req, bool stream) const;

  std::string name_;
  std::string endpoint_;  // without trailing "/"
  // The chat request without body and headers, its URL parsed once.
  base::Result<base::HttpRequest> chatRequest_;
  std::string apiKey_;
  std::string model_;
  detail::Secrets secrets_;        // the key and the endpoint's credentials
  base::HttpClient client_;        // 120 s per request
  base::HttpClient streamClient_;  // the same connections, no time limit
};

// Never fails and contacts nobody.
[[nodiscard]] std::shared_ptr<OpenAIProvider> NewOpenAIProvider(ProviderConfig cfg,
                                                                ClientSettings settings = {});

}  // namespace vlm
