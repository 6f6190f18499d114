#pragma once
// vlm::GeminiProvider: the provider for "gemini" entries, over the Gemini
// generateContent API. Chat requests are converted to Gemini's shape and back;
// there is no real streaming: a stream is one blocking call delivered as a
// single chunk. The key travels in the URL query, so every error text quotes
// the URL without it. Immutable and thread-safe.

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

struct geminiInline {
  std::string mime_type{};  // always written, possibly empty
  std::string data{};
};

struct geminiPart {
  std::string text{};                         // left out when empty
  std::optional<geminiInline> inline_data{};  // left out when absent
};

struct geminiContent {
  std::vector<geminiPart> parts{};  // written as null when there is none
  std::string role{};               // left out when empty
};

struct geminiGenerationConfig {
  std::optional<double> temperature{};
  std::int64_t maxOutputTokens = 0;  // left out when 0
  std::optional<double> topP{};
};

struct geminiRequest {
  std::vector<geminiContent> contents{};
  geminiGenerationConfig generationConfig{};
};

struct geminiCandidate {
  geminiContent content{};
  std::string finishReason{};
};

struct geminiUsage {
  std::int64_t promptTokenCount = 0;
  std::int64_t candidatesTokenCount = 0;
  std::int64_t totalTokenCount = 0;
};

struct geminiResponse {
  std::vector<geminiCandidate> candidates{};
  std::optional<geminiUsage> usageMetadata{};
  // "promptFeedback": why the prompt was refused, when it was ("SAFETY", ...).
  std::string blockReason{};
  std::string blockReasonMessage{};
  bool error = false;  // Gemini's error object ({"error": ...}) instead of an answer
};

// "system" is sent as "user", "assistant" as "model"; other roles unchanged.
[[nodiscard]] std::string mapRole(std::string_view role);
// "STOP" -> "stop", "SAFETY" -> "content_filter", "MAX_TOKENS" -> "length"; others unchanged.
[[nodiscard]] std::string mapFinishReason(std::string_view reason);

// The request body as compact JSON; the request's texts and image data move into it.
[[nodiscard]] std::string MarshalGeminiRequest(geminiRequest req);
// Reads the fields the provider uses; others are ignored.
[[nodiscard]] base::Result<geminiResponse> UnmarshalGeminiResponse(std::string_view body);

class GeminiProvider final : public Provider {
 public:
  GeminiProvider(ProviderConfig cfg, const ClientSettings& settings);

  // Provider
  base::Result<ChatResponse> ChatCompletion(const base::Context& ctx,
                                            ChatRequest req) const override;
  base::Result<std::unique_ptr<ChunkStream>> ChatCompletionStream(const base::Context& ctx,
                                                                  ChatRequest req) const override;
  base::Result<void> Close() override { return base::Ok(); }
  std::string Name() const override { return name_; }

  // A decoded content's texts and image data move out of `req`.
  static geminiRequest toGeminiRequest(ChatRequest req);
  // A data URL becomes inline data (in the URL's own buffer); anything else a text part
  // "[image: <url>]".
  static geminiPart parseImagePart(std::string url);
  static ChatResponse fromGeminiResponse(const std::string& model, const geminiResponse& resp);

 private:
  std::string name_;
  std::string endpoint_;  // used as configured
  std::string apiKey_;
  detail::Secrets secrets_;  // the key and the endpoint's credentials
  std::string model_;
  base::HttpClient client_;  // 120 s per request, proxy from the environment for every endpoint
};

// Never fails and contacts nobody.
[[nodiscard]] std::shared_ptr<GeminiProvider> NewGeminiProvider(ProviderConfig cfg,
                                                                ClientSettings settings = {});

}  // namespace vlm
