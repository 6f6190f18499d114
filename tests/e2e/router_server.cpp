// The model router over fake services of all three kinds, for the end-to-end
// tests with the official OpenAI client: it prints "listening ADDR" and serves
// until its standard input closes.
//
// Entries: "openai" (active), "gemini" and "ollama" answer "<entry> heard:
// <the last user text>", the OpenAI and Ollama services streamed word by word
// when asked; "broken" is an OpenAI-compatible service that answers 429.
// A prompt that names a way to fail (see the handlers) makes the service fail that
// way. The providers wait 5 s for an answer, where the real ones wait 120 s (Ollama 300 s).

#include <chrono>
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
#include "support/time_scale.h"
#include "vlm/router.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Exchange;
using Json = nlohmann::json;

// How long the router waits for an answer, stretched like every test's waits: the huge
// answer must still be read within it under the sanitizers. The client expects the same.
const std::chrono::milliseconds kAnswerWait = testsupport::Scaled(5s);
const std::string kPortal = "<html>\n<body>Sign in to use this network</body>\n</html>\n";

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

// A status line, then the head one byte every half second: it is never complete in time.
void SlowHead(Exchange& ex) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
  for (char c : head) {
    if (!ex.WriteRaw(std::string(1, c))) return;
    if (c == '\n') ex.Pause(500ms);
  }
  for (int i = 0; i < 120 && ex.WriteRaw("X"); ++i) ex.Pause(500ms);
}

// Failures that look alike for the OpenAI-compatible and the Ollama service; true when
// `prompt` named one. `line` is one streamed line of the service's wire shape.
template <typename Line>
bool Fail(Exchange& ex, const std::string& prompt, bool streamed, const std::string& refusal,
          const std::string& kind, const char* type, Line line) {
  if (prompt == "refuse") {
    ex.Reply(200, refusal);
  } else if (prompt == "captive portal") {
    ex.Reply(200, kPortal, "text/html");
  } else if (prompt == "slow head") {
    SlowHead(ex);
  } else if (!streamed) {
    return false;
  } else if (prompt == "silence") {
    ex.StartChunked(200, type);
    ex.Send(std::string(type) == "text/event-stream" ? ": keep-alive\n\n" : "\n");
    ex.Stall();
  } else if (prompt == "cut" || prompt == "long line" || prompt == "refuse midway") {
    ex.StartChunked(200, type);
    ex.Send(line(kind + " ", false));
    ex.Send(line("heard ", false));
    if (prompt == "cut") {
      const std::string next = line("more", false);
      ex.Send(next.substr(0, next.size() / 2));
      ex.Drop();
    } else if (prompt == "long line") {
      ex.Send(std::string(3 << 20, 'x') + "\n");
    } else {
      ex.Send((std::string(type) == "text/event-stream" ? "data: " : "") + refusal + "\n\n");
    }
  } else if (prompt == "slow flow") {
    // Longer than the wait for the first chunk, which a flowing stream is not held to.
    ex.StartChunked(200, type);
    const auto words = Words(kind + " heard: " + prompt);
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i > 0) ex.Pause(kAnswerWait * 2 / 5);
      if (!ex.Send(line(words[i], i + 1 == words.size()))) return true;
    }
  } else {
    return false;
  }
  return true;
}

void OpenAI(Exchange& ex) {
  const Json body = Json::parse(ex.request.body);
  const std::string prompt = LastMessage(body);
  const std::string text = "openai heard: " + prompt;
  auto line = [](const std::string& word, bool last) {
    return testsupport::OpenAIStreamLine(word, last ? "stop" : "") + "\n\n" +
           (last ? "data: [DONE]\n\n" : "");
  };
  const std::string refusal =
      R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})";
  if (Fail(ex, prompt, Streamed(body), refusal, "openai", "text/event-stream", line)) return;
  if (!Streamed(body) || prompt == "whole answer") {
    ex.Reply(200, testsupport::OpenAIChatBody(text));
    return;
  }
  ex.StartChunked(200, "text/event-stream");
  // Event lines may end with a bare CR.
  const std::string end = prompt == "bare cr" ? "\r\r" : "\n\n";
  for (const auto& w : Words(text)) ex.Send(testsupport::OpenAIStreamLine(w) + end);
  ex.Send(testsupport::OpenAIStreamLine("", "stop") + end + "data: [DONE]" + end);
}

void Gemini(Exchange& ex) {
  const Json body = Json::parse(ex.request.body);
  const std::string prompt = body.at("contents").back().at("parts").back().at("text");
  const std::string text = "gemini heard: " + prompt;
  if (prompt == "quota") {
    ex.Reply(429, R"({"error":{"code":429,"message":"Resource has been exhausted"}})");
  } else if (prompt == "down") {
    ex.Reply(500, R"({"error":{"code":500,"message":"Internal error"}})");
  } else if (prompt == "garbage") {
    ex.Reply(200, kPortal, "text/html");
  } else if (prompt == "cut body") {
    const std::string whole = testsupport::GeminiBody(text);
    ex.WriteRaw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(whole.size()) + "\r\n\r\n" + whole.substr(0, whole.size() / 2));
  } else if (prompt == "huge") {
    // Made once and by hand: dumping it as JSON takes seconds in a debug build.
    static const std::string huge = R"({"candidates":[{"content":{"parts":[{"text":")" +
                                    std::string(65 << 20, 'x') + R"("}]}}]})";
    ex.Reply(200, huge);
  } else if (prompt == "stall") {
    ex.Stall();
  } else if (prompt == "blocked") {
    ex.Reply(200, R"({"promptFeedback":{"blockReason":"SAFETY","safetyRatings":[]}})");
  } else if (prompt == "refuse") {
    ex.Reply(200,
             R"({"error":{"code":400,"message":"API key not valid","status":"INVALID_ARGUMENT"}})");
  } else if (prompt == "safety") {
    ex.Reply(200, testsupport::GeminiBody(text, "SAFETY"));
  } else if (prompt == "max tokens") {
    ex.Reply(200, testsupport::GeminiBody(text, "MAX_TOKENS"));
  } else {
    ex.Reply(200, testsupport::GeminiBody(text));
  }
}

void Ollama(Exchange& ex) {
  const Json body = Json::parse(ex.request.body);
  const std::string prompt = LastMessage(body);
  const std::string text = "ollama heard: " + prompt;
  auto line = [](const std::string& word, bool last) {
    return testsupport::OllamaLine(word, last, last ? "stop" : "") + "\n";
  };
  const std::string refusal = R"({"error":"model \"llava\" not found, try pulling it first"})";
  if (Fail(ex, prompt, Streamed(body), refusal, "ollama", "application/x-ndjson", line)) return;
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
  auto router = vlm::NewRouter(config, vlm::ClientSettings{.timeout = kAnswerWait});
  http::ServeMux mux;
  api::registerModelRoutes(mux, *router);

  const int status = e2e::serveUntilStdinCloses(mux.AsHandler());
  router->Close();
  return status;
}
