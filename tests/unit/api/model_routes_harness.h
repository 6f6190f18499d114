#pragma once
// A router over fake model services for the route tests: the routes on a
// multiplexer behind the CORS layer, answered without sockets (Serve) or by a
// real loopback server (Open, then Post/Stream). Fake services answer in their
// own wire shapes with the texts given. Not thread-safe.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/model_routes.h"
#include "base/http_client.h"
#include "http/http_server.h"
#include "http/mux.h"
#include "http/response_recorder.h"
#include "http/safety.h"
#include "support/fake_model_service.h"
#include "unit/http/request_builder.h"
#include "unit/vlm/chat_test_helpers.h"
#include "vlm/router.h"

namespace vlm::testing {

using testsupport::Exchange;
using testsupport::FakeModelService;

inline bool WantsStream(const Exchange& ex) {
  return ex.request.body.find("\"stream\":true") != std::string::npos;
}

// The words of `text`, each with the blank that follows it, so that they join back to `text`.
inline std::vector<std::string> Pieces(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    end = end == std::string::npos ? text.size() : end + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

// An OpenAI-compatible service answering `text`, whole or streamed word by word.
inline testsupport::Handler OpenAIService(std::string text) {
  return [text](Exchange& ex) {
    if (!WantsStream(ex)) {
      ex.Reply(200, testsupport::OpenAIChatBody(text));
      return;
    }
    ex.StartChunked(200, "text/event-stream");
    for (const auto& p : Pieces(text)) ex.Send(testsupport::OpenAIStreamLine(p) + "\n\n");
    ex.Send(testsupport::OpenAIStreamLine("", "stop") + "\n\ndata: [DONE]\n\n");
  };
}

inline testsupport::Handler GeminiService(std::string text) {
  return [text](Exchange& ex) { ex.Reply(200, testsupport::GeminiBody(text)); };
}

inline testsupport::Handler OllamaService(std::string text) {
  return [text](Exchange& ex) {
    if (!WantsStream(ex)) {
      ex.Reply(200, testsupport::OllamaLine(text, true, "stop"));
      return;
    }
    ex.StartChunked(200, "application/x-ndjson");
    for (const auto& p : Pieces(text)) ex.Send(testsupport::OllamaLine(p, false) + "\n");
    ex.Send(testsupport::OllamaLine("", true, "stop") + "\n");
  };
}

inline std::string ChatBody(std::string_view text, bool stream = false, std::string model = {}) {
  nlohmann::ordered_json j = {{"model", model},
                              {"messages", {{{"role", "user"}, {"content", text}}}}};
  if (stream) j["stream"] = true;
  return j.dump();
}

struct Reply {
  int status = 0;
  std::string contentType{};
  std::string body{};
  // The body's "error" member, when it is a JSON object holding one.
  std::string Error() const {
    auto j = nlohmann::json::parse(body, nullptr, false);
    return j.is_object() && j.contains("error") && j["error"].is_string()
               ? j["error"].get<std::string>()
               : std::string();
  }
  nlohmann::json JSON() const { return nlohmann::json::parse(body, nullptr, false); }
};

class RouterHarness {
 public:
  explicit RouterHarness(std::vector<ProviderConfig> entries, std::string filePath = {})
      : config(std::make_shared<VLMConfig>(std::move(entries), std::move(filePath))),
        router(NewRouter(config)) {
    api::registerModelRoutes(mux, *router);
    handler = http::corsMiddleware(mux.AsHandler());
  }
  ~RouterHarness() {
    if (server) server->Stop();
    if (serving.joinable()) serving.join();
  }

  // One request through the CORS layer and the routes, without sockets.
  http::ResponseRecorder Serve(
      std::string method, std::string target, std::string body = {},
      std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
    http::ResponseRecorder rec;
    handler(
        http::testing::MakeRequest(std::move(method), std::move(target), headers, std::move(body)),
        rec);
    return rec;
  }

  // Starts a real server on a free loopback port.
  void Open() {
    auto s = http::HttpServer::Listen({}, handler);
    ASSERT_TRUE(s) << s.error().Text();
    server = std::move(*s);
    serving = std::thread([this] { (void)server->Serve(); });
  }
  std::string URL(std::string_view target) const {
    return "http://" + server->Addr() + std::string(target);
  }

  // A request over the socket, read whole.
  Reply Send(std::string method, std::string_view target, std::string body = {},
             const base::Context& ctx = {}) {
    auto req = base::HttpRequest::New(std::move(method), URL(target), std::move(body));
    EXPECT_TRUE(req);
    req->SetHeader("Content-Type", "application/json");
    auto resp = client.Do(ctx, *std::move(req));
    if (!resp) return Reply{.status = -1, .body = resp.error().Text()};
    Reply r{.status = (*resp)->StatusCode(),
            .contentType = (*resp)->Header("Content-Type").value_or("")};
    EXPECT_TRUE((*resp)->ReadAll(r.body));
    return r;
  }
  Reply Post(std::string_view target, std::string body) {
    return Send("POST", target, std::move(body));
  }

  // Starts a streamed chat request; the caller reads its lines.
  std::unique_ptr<base::HttpResponse> Stream(std::string body, const base::Context& ctx = {}) {
    auto req = base::HttpRequest::New("POST", URL("/v1/chat/completions"), std::move(body));
    EXPECT_TRUE(req);
    auto resp = client.Do(ctx, *std::move(req));
    EXPECT_TRUE(resp) << resp.error().Text();
    return resp ? std::move(*resp) : nullptr;
  }

  std::shared_ptr<VLMConfig> config;
  std::shared_ptr<Router> router;
  http::ServeMux mux;
  http::Handler handler;
  std::unique_ptr<http::HttpServer> server;
  std::thread serving;
  base::HttpClient client{base::HttpClientOptions{.direct = true}};
};

// The "data: " lines of an event stream with the text the chunks carry.
struct Events {
  std::vector<std::string> data;  // each data line's payload, "[DONE]" included
  std::string text;               // the delta contents joined
};

inline Events ParseEvents(const std::string& body) {
  Events e;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("data: ")) continue;
    e.data.push_back(line.substr(6));
    if (e.data.back() == "[DONE]") continue;
    auto j = nlohmann::json::parse(e.data.back());
    for (const auto& c : j["choices"])
      if (c["delta"].contains("content")) e.text += c["delta"]["content"].get<std::string>();
  }
  return e;
}

}  // namespace vlm::testing
