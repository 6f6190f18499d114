// The model router over fake services of all three kinds, for the end-to-end
// tests with the official OpenAI client: it prints "listening ADDR" and serves
// until its standard input closes.
//
// Entries: "openai" (active), "gemini" and "ollama" answer "<entry> heard:
// <the last user text>", the OpenAI and Ollama services streamed word by word
// when asked; "broken" is an OpenAI-compatible service that answers 429.

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "api/model_routes.h"
#include "base/log.h"
#include "http/http_server.h"
#include "http/mux.h"
#include "http/safety.h"
#include "serve_until_stdin_closes.h"
#include "support/fake_model_service.h"
#include "vlm/router.h"

namespace {

using testsupport::Exchange;
using Json = nlohmann::json;

// The words of `text`, each with the blank after it.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find(' ', start);
    end = end == std::string::npos ? text.size() : end + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

bool Streamed(const Json& body) { return body.value("stream", false); }

std::string LastMessage(const Json& body) {
  return body.at("messages").back().at("content").get<std::string>();
}

void OpenAI(Exchange& ex) {
  const Json body = Json::parse(ex.request.body);
  const std::string text = "openai heard: " + LastMessage(body);
  if (!Streamed(body)) {
    ex.Reply(200, testsupport::OpenAIChatBody(text));
    return;
  }
  ex.StartChunked(200, "text/event-stream");
  for (const auto& w : Words(text)) ex.Send(testsupport::OpenAIStreamLine(w) + "\n\n");
  ex.Send(testsupport::OpenAIStreamLine("", "stop") + "\n\ndata: [DONE]\n\n");
}

void Gemini(Exchange& ex) {
  const Json body = Json::parse(ex.request.body);
  const std::string prompt = body.at("contents").back().at("parts").back().at("text");
  ex.Reply(200, testsupport::GeminiBody("gemini heard: " + prompt));
}

void Ollama(Exchange& ex) {
  const Json body = Json::parse(ex.request.body);
  const std::string text = "ollama heard: " + LastMessage(body);
  if (!Streamed(body)) {
    ex.Reply(200, testsupport::OllamaLine(text, true, "stop"));
    return;
  }
  ex.StartChunked(200, "application/x-ndjson");
  for (const auto& w : Words(text)) ex.Send(testsupport::OllamaLine(w, false) + "\n");
  ex.Send(testsupport::OllamaLine("", true, "stop") + "\n");
}

}  // namespace

int main() {
  testsupport::FakeModelService openai(OpenAI);
  testsupport::FakeModelService gemini(Gemini);
  testsupport::FakeModelService ollama(Ollama);
  testsupport::FakeModelService broken(
      testsupport::ReplyWith(429, R"({"error":{"message":"rate \"limited\""}})"));
  auto config = std::make_shared<vlm::VLMConfig>(std::vector<vlm::ProviderConfig>{
      {.Name = "openai", .Type = "openai", .Endpoint = openai.URL() + "/v1", .Active = true},
      {.Name = "gemini", .Type = "gemini", .Endpoint = gemini.URL() + "/v1beta", .APIKey = "gk"},
      {.Name = "ollama", .Type = "ollama", .Endpoint = ollama.URL()},
      {.Name = "broken", .Type = "openai", .Endpoint = broken.URL() + "/v1"},
  });
  auto router = vlm::NewRouter(config);
  http::ServeMux mux;
  api::registerModelRoutes(mux, *router);

  const int status = e2e::serveUntilStdinCloses(mux.AsHandler());
  router->Close();
  return status;
}
