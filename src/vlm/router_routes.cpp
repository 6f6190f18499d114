// The chat-completions endpoint and the model health route.
#include <nlohmann/json.hpp>
#include <string>

#include "base/json_decode.h"
#include "base/json_fields.h"
#include "base/log.h"
#include "http/http.h"
#include "http/replies.h"
#include "vlm/chat_json.h"
#include "vlm/health_checker.h"
#include "vlm/router.h"

namespace vlm {

using detail::writeError;

void Router::handleChatCompletions(const http::Request& r, http::ResponseWriter& w) {
  if (r.method != "POST") {
    writeError(w, 405, "method not allowed");
    return;
  }
  std::shared_ptr<Provider> provider = ActiveProvider();
  if (!provider) {
    writeError(w, 503, "no VLM provider configured");
    return;
  }
  // The layer has read the whole body already; members outside the chat model are dropped here.
  // The body is given up to the decoder and the decoded value to the request, so that a large
  // image is held about once at any time.
  auto doc = base::json::DecodeOwned<base::json::Json>(std::move(r.body), {.firstValueOnly = true});
  auto req =
      doc ? DecodeChatRequest(*std::move(doc)) : base::Result<ChatRequest>(base::Fail(doc.error()));
  if (!req) {
    writeError(w, 400, "invalid request JSON: " + req.error().Text());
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

void Router::handleNonStreamResponse(const http::Request& r, http::ResponseWriter& w,
                                     const Provider& provider, ChatRequest req) {
  auto resp = provider.ChatCompletion(r.context, std::move(req));
  if (!resp) {
    base::Logf("[VLM] Error from provider {}: {}", base::LogValue(provider.Name()),
               base::LogValue(resp.error().Text()));
    writeError(w, 502, resp.error().Text());
    return;
  }
  http::JSONTextReply(w, 200, Marshal(*resp));
}

void Router::handleStreamResponse(const http::Request& r, http::ResponseWriter& w,
                                  const Provider& provider, ChatRequest req) {
  auto stream = provider.ChatCompletionStream(r.context, std::move(req));
  if (!stream) {
    base::Logf("[VLM] Stream error from provider {}: {}", base::LogValue(provider.Name()),
               base::LogValue(stream.error().Text()));
    writeError(w, 502, stream.error().Text());
    return;
  }
  // The CORS layer in front answers with the loopback-origin rule, so no "*" here.
  http::Headers& h = w.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  w.WriteHeader(200);
  bool clientThere = w.Flush();  // status and headers before the first chunk

  std::string event;
  while (clientThere) {
    std::optional<StreamChunk> chunk = (*stream)->Receive();
    if (!chunk) break;
    if (chunk->Error) {
      base::Logf("[VLM] Stream chunk error: {}", base::LogValue(chunk->Error->Text()));
      break;
    }
    event.assign("data: ");
    event += chunk->MarshalJSON();
    event += "\n\n";
    clientThere = w.Write(event) && w.Flush();
  }
  // Ends the upstream request at once when the client left before the end.
  stream->reset();
  if (clientThere && w.Write("data: [DONE]\n\n")) (void)w.Flush();
}

void Router::handleHealth(const http::Request&, http::ResponseWriter& w) {
  std::shared_ptr<Provider> active;
  std::size_t count = 0;
  std::shared_ptr<HealthChecker> checker;
  {
    std::shared_lock lock(mu_);
    active = table_.active;
    count = table_.providers.size();
    checker = healthChecker_;
  }
  nlohmann::ordered_json providers;  // null without a checker and without entries
  if (checker) {
    providers = nlohmann::ordered_json::array();
    for (const auto& s : checker->Statuses()) providers.push_back(ToJSON(s));
  } else {
    for (const auto& pc : config_->ListProviders()) {
      nlohmann::ordered_json info;
      info["name"] = pc.Name;
      info["type"] = pc.Type;
      info["model"] = pc.Model;
      info["active"] = pc.Active;
      providers.push_back(std::move(info));
    }
  }
  nlohmann::ordered_json body;
  body["active_provider"] = active ? active->Name() : std::string();
  body["provider_count"] = count;
  body["providers"] = std::move(providers);
  body["status"] = "ok";
  http::JSONReply(w, 200, body);
}

}  // namespace vlm
