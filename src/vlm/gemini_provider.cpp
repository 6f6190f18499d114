/*
 * Serves chat requests through the Gemini generateContent API. A ChatRequest is turned into a
 * geminiRequest, marshalled to JSON and posted with the key as a query value. The reply is decoded
 * and mapped back to a ChatResponse. Every error is passed through `secrets_` before it is
 * returned. Streaming makes one blocking call and gives its answer as a single chunk.
 */
#include "vlm/gemini_provider.h"

#include <fmt/core.h>

#include <chrono>
#include <utility>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/log.h"
#include "base/time.h"
#include "vlm/answer_body.h"
#include "vlm/escape.h"
#include "vlm/redact.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// This timeout is used when the client settings name none.
constexpr auto kRequestTimeout = 120s;

// True when `key` holds a string. When `want` is given, the string must also equal it.
bool IsString(const Json& obj, const char* key, std::string_view want = {}) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && (want.empty() || *it == want);
}

// An empty text is left out, so a part with neither text nor data becomes `{}`.
Json ToJSON(geminiPart&& p) {
  Json j = Json::object();
  if (!p.text.empty()) j["text"] = std::move(p.text);
  if (p.inline_data) {
    Json data = Json::object();
    data["mime_type"] = std::move(p.inline_data->mime_type);
    data["data"] = std::move(p.inline_data->data);
    j["inline_data"] = std::move(data);
  }
  return j;
}

// Only text is read from the parts, so any other content in a reply part is dropped. An item that
// is no record is kept as an empty part.
base::Result<void> DecodeContent(const Json& v, geminiContent& out) {
  auto rec = base::json::IsRecord(v, "geminiCandidate", "content", "geminiContent");
  if (!rec) return base::Fail(rec.error());
  if (!*rec) return base::Ok();
  if (const Json* parts = base::json::Member(v, "parts")) {
    if (!parts->is_array())
      return base::Fail(base::json::Mismatch(*parts, "geminiContent", "parts", "[]geminiPart"));
    for (const auto& item : *parts) {
      geminiPart part;
      auto prec = base::json::IsRecord(item, "geminiContent.parts", "", "geminiPart");
      if (!prec) return base::Fail(prec.error());
      if (*prec)
        PELKO_RETURN_IF_ERROR(base::json::ReadString(item, "text", part.text, "geminiPart"));
      out.parts.push_back(std::move(part));
    }
  }
  return base::json::ReadString(v, "role", out.role, "geminiContent");
}

}  // namespace

// "system" becomes "user" and "assistant" becomes "model". Every other role, "user" included,
// passes through unchanged.
std::string mapRole(std::string_view role) {
  if (role == "system") return "user";
  if (role == "assistant") return "model";
  return std::string(role);
}

// Any reason not listed here, including an empty one, is passed through as it stands.
std::string mapFinishReason(std::string_view reason) {
  if (reason == "STOP") return "stop";
  if (reason == "SAFETY") return "content_filter";
  if (reason == "MAX_TOKENS") return "length";
  return std::string(reason);
}

// A content with no parts is written as `"parts": null`, and an empty role is left out.
// Temperature and topP appear only when set, and maxOutputTokens only when it is not zero.
// generationConfig is always written, as `{}` when nothing is set.
std::string MarshalGeminiRequest(geminiRequest req) {
  // Room for the members first: the ordered object copies its members when it grows.
  auto object = [](std::size_t members) {
    Json j = Json::object();
    j.get_ref<Json::object_t&>().reserve(members);
    return j;
  };
  Json contents = Json::array();
  for (auto& c : req.contents) {
    Json content = object(2);
    if (c.parts.empty()) {
      content["parts"] = nullptr;
    } else {
      Json parts = Json::array();
      for (auto& p : c.parts) parts.push_back(ToJSON(std::move(p)));
      content["parts"] = std::move(parts);
    }
    if (!c.role.empty()) content["role"] = c.role;
    contents.push_back(std::move(content));
  }
  Json config = Json::object();
  const auto& g = req.generationConfig;
  if (g.temperature) config["temperature"] = *g.temperature;
  if (g.maxOutputTokens != 0) config["maxOutputTokens"] = g.maxOutputTokens;
  if (g.topP) config["topP"] = *g.topP;
  Json body = object(2);
  body["contents"] = std::move(contents);
  body["generationConfig"] = std::move(config);
  return base::json::DumpOwned(std::move(body));
}

// Only the first JSON value in the body is decoded. A body that IsRecord reports as no record
// gives an empty response. An error object sets `error` and skips everything else. Feedback fields
// are read only when they are strings.
base::Result<geminiResponse> UnmarshalGeminiResponse(std::string_view body) {
  auto doc = base::json::ParseFirst(body);
  if (!doc) return base::Fail(doc.error());
  geminiResponse out;
  auto rec = base::json::IsRecord(*doc, "geminiResponse", "", "geminiResponse");
  if (!rec) return base::Fail(rec.error());
  if (!*rec) return out;
  if (detail::CarriesError(*doc)) {
    out.error = true;
    return out;
  }
  if (const Json* feedback = base::json::Member(*doc, "promptFeedback");
      feedback && feedback->is_object()) {
    if (IsString(*feedback, "blockReason"))
      out.blockReason = feedback->at("blockReason").get<std::string>();
    if (IsString(*feedback, "blockReasonMessage"))
      out.blockReasonMessage = feedback->at("blockReasonMessage").get<std::string>();
  }
  if (const Json* list = base::json::Member(*doc, "candidates")) {
    if (!list->is_array())
      return base::Fail(
          base::json::Mismatch(*list, "geminiResponse", "candidates", "[]geminiCandidate"));
    for (const auto& item : *list) {
      geminiCandidate cand;
      auto crec = base::json::IsRecord(item, "geminiResponse.candidates", "", "geminiCandidate");
      if (!crec) return base::Fail(crec.error());
      if (*crec) {
        if (const Json* content = base::json::Member(item, "content"))
          PELKO_RETURN_IF_ERROR(DecodeContent(*content, cand.content));
        PELKO_RETURN_IF_ERROR(
            base::json::ReadString(item, "finishReason", cand.finishReason, "geminiCandidate"));
      }
      out.candidates.push_back(std::move(cand));
    }
  }
  if (const Json* u = base::json::Member(*doc, "usageMetadata")) {
    auto urec = base::json::IsRecord(*u, "geminiResponse", "usageMetadata", "geminiUsage");
    if (!urec) return base::Fail(urec.error());
    geminiUsage usage;
    PELKO_RETURN_IF_ERROR(
        base::json::ReadInt(*u, "promptTokenCount", usage.promptTokenCount, "geminiUsage"));
    PELKO_RETURN_IF_ERROR(
        base::json::ReadInt(*u, "candidatesTokenCount", usage.candidatesTokenCount, "geminiUsage"));
    PELKO_RETURN_IF_ERROR(
        base::json::ReadInt(*u, "totalTokenCount", usage.totalTokenCount, "geminiUsage"));
    out.usageMetadata = usage;
  }
  return out;
}

// The timeout from the settings takes precedence over the 120-second default.
GeminiProvider::GeminiProvider(ProviderConfig cfg, const ClientSettings& settings)
    : name_(std::move(cfg.Name)),
      endpoint_(std::move(cfg.Endpoint)),
      apiKey_(std::move(cfg.APIKey)),
      secrets_(apiKey_, endpoint_),
      model_(std::move(cfg.Model)),
      client_(base::HttpClientOptions{.timeout = settings.timeout.value_or(kRequestTimeout),
                                      .proxyEnvironment = settings.proxyEnvironment}) {}

std::shared_ptr<GeminiProvider> NewGeminiProvider(ProviderConfig cfg, ClientSettings settings) {
  return std::make_shared<GeminiProvider>(std::move(cfg), settings);
}

// Accepts only "data:<mime>;...,<data>" URLs with a semicolon before the first comma. For
// "data:image/png;base64,AAAA" this gives mime "image/png" and data "AAAA". Any other URL becomes
// a text part reading "[image: <url>]".
geminiPart GeminiProvider::parseImagePart(std::string url) {
  size_t comma = std::string::npos;
  size_t semicolon = std::string::npos;
  if (url.size() > 5 && url.starts_with("data:")) {
    comma = url.find(',');
    size_t semi = url.find(';');
    if (semi < comma) semicolon = semi;
  }
  if (comma == std::string::npos || semicolon == std::string::npos) {
    base::LogLine("[Gemini] Warning: unsupported image URL format, treating as text");
    return geminiPart{.text = "[image: " + url + "]"};
  }
  // The mime type runs from just after "data:" up to the semicolon. With the semicolon at index
  // 14, 9 characters are taken: "image/png".
  std::string mime = url.substr(5, semicolon - 5);
  url.erase(0, comma + 1);  // the data stays where it is, not copied
  return geminiPart{.inline_data =
                        geminiInline{.mime_type = std::move(mime), .data = std::move(url)}};
}

// Each message gives exactly one content, even if no part survives. Text content becomes one part.
// Typed parts keep text and image_url parts and drop the rest. Raw JSON is read only when it is an
// array.
geminiRequest GeminiProvider::toGeminiRequest(ChatRequest req) {
  geminiRequest out;
  for (auto& msg : req.Messages) {
    geminiContent content;
    content.role = mapRole(msg.Role);
    if (const auto* text = msg.Content.Text()) {
      content.parts.push_back(geminiPart{.text = *text});
    } else if (const auto* parts = msg.Content.Parts()) {
      for (const auto& p : *parts) {
        if (p.Type == "text") {
          content.parts.push_back(geminiPart{.text = p.Text});
        } else if (p.Type == "image_url" && p.ImageURL) {
          content.parts.push_back(parseImagePart(p.ImageURL->URL));
        }
      }
    } else if (Json raw = std::move(msg.Content).TakeJSON(); raw.is_array()) {
      for (auto& item : raw) {
        if (!item.is_object()) continue;
        if (IsString(item, "type", "text") && IsString(item, "text")) {
          content.parts.push_back(
              geminiPart{.text = std::move(item["text"].get_ref<std::string&>())});
        } else if (IsString(item, "type", "image_url")) {
          auto image = item.find("image_url");
          if (image != item.end() && image->is_object() && IsString(*image, "url"))
            content.parts.push_back(
                parseImagePart(std::move((*image)["url"].get_ref<std::string&>())));
        }
      }
    }
    out.contents.push_back(std::move(content));
  }
  // Temperature, max tokens and topP are copied as they are. An unset max token count of 0 is left
  // out by MarshalGeminiRequest.
  out.generationConfig.temperature = req.Temperature;
  out.generationConfig.maxOutputTokens = req.MaxTokens;
  out.generationConfig.topP = req.TopP;
  return out;
}

// The ID comes from the nanosecond clock. Each candidate's text parts are joined into one
// assistant message, with its position in the list as the index.
ChatResponse GeminiProvider::fromGeminiResponse(const std::string& model,
                                                const geminiResponse& resp) {
  ChatResponse out;
  out.ID = fmt::format("gemini-{}", base::UnixNanos());
  out.Object = "chat.completion";
  out.Created = base::UnixSeconds();
  out.Model = model;
  for (size_t i = 0; i < resp.candidates.size(); ++i) {
    const auto& cand = resp.candidates[i];
    std::string text;
    for (const auto& part : cand.content.parts) text += part.text;
    out.Choices.push_back(Choice{.Index = static_cast<std::int64_t>(i),
                                 .Message = {"assistant", std::move(text)},
                                 .FinishReason = mapFinishReason(cand.finishReason)});
  }
  if (resp.usageMetadata)
    out.Usage =
        Usage{resp.usageMetadata->promptTokenCount, resp.usageMetadata->candidatesTokenCount,
              resp.usageMetadata->totalTokenCount};
  return out;
}

// The model in the request wins over the configured default.
base::Result<ChatResponse> GeminiProvider::ChatCompletion(const base::Context& ctx,
                                                          ChatRequest req) const {
  const std::string model = req.Model.empty() ? model_ : req.Model;
  std::string body = MarshalGeminiRequest(toGeminiRequest(std::move(req)));
  // The model is one path segment and the key one query value, whatever they hold.
  std::string url = fmt::format("{}/models/{}:generateContent?key={}", endpoint_,
                                detail::EscapeComponent(model), detail::EscapeComponent(apiKey_));
  // `fail` runs every error through `secrets_` before returning it.
  auto fail = [&](const base::Error& e) { return base::Fail(secrets_(e)); };

  auto http = base::HttpRequest::New("POST", url, std::move(body));
  if (!http) return fail(base::Wrap("creating request: ", http.error()));
  http->SetHeader("Content-Type", "application/json");
  auto resp = client_.Do(ctx, *std::move(http));
  if (!resp) return fail(base::Wrap("sending request to Gemini: ", resp.error()));

  // Any status other than 200 is an error. It carries the body as detail::ErrorBody gives it with
  // the key passed in.
  if ((*resp)->StatusCode() != 200)
    return fail(base::Errorf("Gemini API error {}: {}", (*resp)->StatusCode(),
                             detail::ErrorBody(**resp, apiKey_)));
  std::string text;
  if (auto read = detail::ReadFirstValue(**resp, text); !read)
    return fail(base::Wrap("decoding Gemini response: ", read.error()));
  auto decoded = UnmarshalGeminiResponse(text);
  if (!decoded) return fail(base::Wrap("decoding Gemini response: ", decoded.error()));
  // An error object under 200, or a prompt refused before any candidate, is no answer.
  if (decoded->error)
    return fail(base::Errorf("Gemini API error 200: {}", detail::ShownBody(text, apiKey_)));
  // A block reason counts only when there are no candidates at all. If candidates come back, they
  // are answered despite it.
  if (decoded->candidates.empty() && !decoded->blockReason.empty()) {
    std::string why = decoded->blockReason;
    if (!decoded->blockReasonMessage.empty()) why += " (" + decoded->blockReasonMessage + ")";
    return fail(base::Errorf("Gemini blocked the prompt: {}", why));
  }
  return fromGeminiResponse(model, *decoded);
}

// The stream's source holds its own copy of the provider, context and request. Nothing is sent
// until the first Next.
base::Result<std::unique_ptr<ChunkStream>> GeminiProvider::ChatCompletionStream(
    const base::Context& ctx, ChatRequest req) const {
  // One blocking call, made by the first Next, whose answer or failure is the single chunk.
  return std::make_unique<ChunkStream>([self = *this, ctx, req = std::move(req),
                                        called = false]() mutable -> std::optional<StreamChunk> {
    // A second call ends the stream.
    if (std::exchange(called, true)) return std::nullopt;
    auto resp = self.ChatCompletion(ctx, std::move(req));
    if (!resp) return StreamChunk{.Error = resp.error()};
    // An answer with no choices ends the stream with no chunk at all.
    if (resp->Choices.empty()) return std::nullopt;
    StreamChunk chunk{.ID = resp->ID,
                      .Object = "chat.completion.chunk",
                      .Created = resp->Created,
                      .Model = resp->Model};
    const Choice& first = resp->Choices.front();
    // Only the first choice is relayed, with its whole text as a single assistant delta at index
    // 0.
    chunk.Choices.emplace().push_back(
        StreamDelta{.Index = 0,
                    .Delta = {"assistant", first.Message.GetTextContent()},
                    .FinishReason = first.FinishReason});
    return chunk;
  });
}

}  // namespace vlm
