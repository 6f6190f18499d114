// The chat-completions endpoint and the model health route.
#include "api/model_routes.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/json_decode.h"
#include "base/json_fields.h"
#include "base/log.h"
#include "http/mux.h"
#include "http/replies.h"
#include "vlm/chat_json.h"
#include "vlm/health_checker.h"
#include "vlm/router.h"

namespace api {
namespace {

using detail::writeModelError;

void handleNonStreamResponse(const http::Request& r, http::ResponseWriter& w,
                             const vlm::Provider& provider, vlm::ChatRequest req) {
  auto resp = provider.ChatCompletion(r.context, std::move(req));
  if (!resp) {
    base::Logf("[VLM] Error from provider {}: {}", base::LogValue(provider.Name()),
               base::LogValue(resp.error().Text()));
    writeModelError(w, 502, resp.error().Text());
    return;
  }
  http::JSONTextReply(w, 200, vlm::Marshal(*resp));
}

// The error event that ends a stream that failed after it started, in the shape OpenAI's
// clients raise on; no "data: [DONE]" follows it.
std::string ErrorEvent(const base::Error& e) {
  nlohmann::ordered_json error;
  error["message"] = e.Text();
  error["type"] = "provider_error";
  nlohmann::ordered_json body;
  body["error"] = std::move(error);
  return "data: " + base::json::Dump(body) + "\n\n";
}

// The chunks are read here, on the connection's thread, each written and flushed before the
// next is read; the client's hang-up ends the request's context, which stops a waiting read.
// The status waits for the first chunk, so that a stream that fails before it has given
// anything is answered as a failed whole answer is.
void handleStreamResponse(const http::Request& r, http::ResponseWriter& w,
                          const vlm::Provider& provider, vlm::ChatRequest req) {
  auto stream = provider.ChatCompletionStream(r.context, std::move(req));
  std::optional<vlm::StreamChunk> chunk;
  if (stream) chunk = (*stream)->Next();
  const base::Error* refused = !stream                 ? &stream.error()
                               : chunk && chunk->Error ? &*chunk->Error
                                                       : nullptr;
  if (refused) {
    base::Logf("[VLM] Stream error from provider {}: {}", base::LogValue(provider.Name()),
               base::LogValue(refused->Text()));
    writeModelError(w, 502, refused->Text());
    return;
  }
  // The CORS layer in front answers with the loopback-origin rule, so no "*" here.
  http::Headers& h = w.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  w.WriteHeader(200);  // goes out with the first chunk
  bool clientThere = true;

  std::string event;
  bool failed = false;
  while (clientThere && chunk) {
    if (chunk->Error) {
      base::Logf("[VLM] Stream chunk error: {}", base::LogValue(chunk->Error->Text()));
      failed = true;
      clientThere = w.Write(ErrorEvent(*chunk->Error)) && w.Flush();
      break;
    }
    event.assign("data: ");
    event += chunk->MarshalJSON();
    event += "\n\n";
    clientThere = w.Write(event) && w.Flush();
    if (clientThere) chunk = (*stream)->Next();
  }
  // Ends the upstream request at once when the client left before the end.
  stream->reset();
  if (clientThere && !failed && w.Write("data: [DONE]\n\n")) (void)w.Flush();
}

void handleChatCompletions(const vlm::Router& router, const http::Request& r,
                           http::ResponseWriter& w) {
  if (r.method != "POST") {
    writeModelError(w, 405, "method not allowed");
    return;
  }
  std::shared_ptr<vlm::Provider> provider = router.ActiveProvider();
  if (!provider) {
    writeModelError(w, 503, "no VLM provider configured");
    return;
  }
  // The layer has read the whole body already; members outside the chat model are dropped here.
  // The body is given up to the decoder and the decoded value to the request, so that a large
  // image is held about once at any time.
  auto doc = base::json::DecodeOwned<base::json::Json>(std::move(r.body), {.firstValueOnly = true});
  auto req = doc ? vlm::DecodeChatRequest(*std::move(doc))
                 : base::Result<vlm::ChatRequest>(base::Fail(doc.error()));
  if (!req) {
    writeModelError(w, 400, "invalid request JSON: " + req.error().Text());
    return;
  }
  base::Logf("[VLM] {} request: model={} messages={} stream={} provider={}", r.method,
             base::LogValue(req->Model), req->Messages.size(), req->Stream,
             base::LogValue(provider->Name()));
  if (req->Stream) {
    handleStreamResponse(r, w, *provider, *std::move(req));
  } else {
    handleNonStreamResponse(r, w, *provider, *std::move(req));
  }
}

void handleHealth(const vlm::Router& router, http::ResponseWriter& w) {
  const vlm::Router::Overview now = router.Snapshot();
  nlohmann::ordered_json providers;  // null without a checker and without entries
  if (now.checker) {
    providers = nlohmann::ordered_json::array();
    for (const auto& s : now.checker->Statuses()) providers.push_back(vlm::ToJSON(s));
  } else {
    for (const auto& pc : router.Config()->ListProviders()) {
      nlohmann::ordered_json info;
      info["name"] = pc.Name;
      info["type"] = pc.Type;
      info["model"] = pc.Model;
      info["active"] = pc.Active;
      providers.push_back(std::move(info));
    }
  }
  nlohmann::ordered_json body;
  body["active_provider"] = now.active ? now.active->Name() : std::string();
  body["provider_count"] = now.providerCount;
  body["providers"] = std::move(providers);
  body["status"] = "ok";
  http::JSONReply(w, 200, body);
}

}  // namespace

void registerModelRoutes(http::ServeMux& mux, vlm::Router& router) {
  mux.Handle("/v1/chat/completions", [&router](const http::Request& r, http::ResponseWriter& w) {
    handleChatCompletions(router, r, w);
  });
  mux.Handle("/api/vlm/health",
             [&router](const http::Request&, http::ResponseWriter& w) { handleHealth(router, w); });
  detail::registerProviderRoutes(mux, router);
  base::LogLine(
      "[VLM] Routes registered: /v1/chat/completions, /api/vlm/health, /api/config/providers");
}

namespace detail {

void writeModelError(http::ResponseWriter& w, int status, std::string_view text) {
  nlohmann::ordered_json body;
  body["error"] = std::string(text);
  http::PlainError(w, status, base::json::Dump(body));
}

}  // namespace detail
}  // namespace api
