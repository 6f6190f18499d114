/*
 * These tests cover the Ollama provider, which turns a ChatRequest into a POST to the server's
 * /api/chat. It maps the reply back into a chat completion or into a stream of chunks. A
 * FakeModelService plays the server. The tests check the exact request body, how the endpoint is
 * normalized, when the proxy is used, how replies and errors are mapped, how NDJSON streams are
 * parsed and which waits are bounded by the timeout.
 */
#include "vlm/ollama_provider.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "chat_test_helpers.h"
#include "support/fake_model_service.h"

namespace vlm {
namespace {

using testing::Ask;
using testing::Drain;
using testing::Unshared;

using namespace std::chrono_literals;
using testsupport::Exchange;
using testsupport::FakeModelService;
using testsupport::OllamaLine;
using Json = nlohmann::ordered_json;

// The default is an empty timeout with no proxy. Provider sets an API key, which RequestBody
// checks is never sent.
ClientSettings Settings(base::ProxyEnvironment env = {}) {
  return ClientSettings{.timeout = {}, .proxyEnvironment = std::move(env)};
}

std::shared_ptr<OllamaProvider> Provider(const std::string& endpoint,
                                         ClientSettings s = Settings()) {
  return NewOllamaProvider(ProviderConfig{.Name = "local",
                                          .Type = "ollama",
                                          .Endpoint = endpoint,
                                          .APIKey = "unused-key",
                                          .Model = "llava",
                                          .Active = true},
                           std::move(s));
}

TEST(OllamaProviderTest, RequestBody) {
  FakeModelService svc(testsupport::ReplyWith(200, OllamaLine("ok", true)));
  auto p = Provider(svc.URL());
  ASSERT_TRUE(p->ChatCompletion(base::Context(), Ask("hi")));
  auto got = svc.LastRequest();
  // The exact body fixes the field order, sends stream false and always includes num_ctx 16384.
  // Sampling options are left out when they are unset.
  EXPECT_EQ(got.body, R"({"model":"llava","messages":[{"role":"user","content":"hi"}],)"
                      R"("stream":false,"options":{"num_ctx":16384}})");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  // No Authorization header is sent even though the provider has an APIKey.
  EXPECT_FALSE(got.Header("Authorization"));

  const std::string b = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldY";  // bare base64, 32 characters
  ChatRequest req = Ask("", "bakllava");
  // In parts, text is joined with a blank line and empty text is dropped. A data URI contributes
  // its payload, and one with an empty payload is dropped. Bare strings are kept only if they pass
  // the base64 check, so the 20-character one and "not base64!" are dropped. The images are
  // therefore b, b and the 24-character string. In JSON content, text joins with a single newline,
  // and non-string text, non-object parts and a string image_url are skipped.
  req.Messages = {
      {"system", "rules"},
      {"user", std::vector<ContentPart>{TextPart("T1"), ImagePart("data:image/jpeg;base64," + b),
                                        TextPart(""), ImagePart("data:image/png;base64,"),
                                        ImagePart(b), ImagePart("QUJDREVGR0hJSktMTU5PUFFS"),
                                        ImagePart("QUJDREVGR0hJSktMTU5P"), ImagePart("not base64!"),
                                        TextPart("T2")}},
      {"user",
       MessageContent::FromJSON(Json::parse(
           R"([{"type":"text","text":"J1"},{"type":"image_url","image_url":"bare"},)"
           R"({"type":"image_url","image_url":{"url":"data:x,Zm9v"}},{"type":"text","text":2},)"
           R"(3,{"type":"text","text":"J2"}])"))},
      {"assistant", MessageContent()},
  };
  req.MaxTokens = 256;
  // A temperature of 0 is still sent, because it is set.
  req.Temperature = 0.0;
  req.TopP = 0.9;
  req.Stop = {"\n"};
  ASSERT_TRUE(p->ChatCompletion(base::Context(), req));
  EXPECT_EQ(svc.LastRequest().body,
            R"({"model":"bakllava","messages":[)"
            R"({"role":"system","content":"rules"},)"
            R"({"role":"user","content":"T1\n\nT2","images":[")" +
                b + R"(",")" + b +
                R"(","QUJDREVGR0hJSktMTU5PUFFS"]},)"
                R"({"role":"user","content":"J1\nJ2","images":["Zm9v"]},)"
                R"({"role":"assistant","content":""}],)"
                R"("stream":false,"options":{"num_ctx":16384,"temperature":0,"top_p":0.9,)"
                R"("num_predict":256,"stop":["\n"]}})");
  // A request given up, its contents moved rather than copied, sends the same body.
  const std::string sent = svc.LastRequest().body;
  // Moving the request rather than copying it yields the same body.
  ASSERT_TRUE(p->ChatCompletion(base::Context(), Unshared(req)));
  EXPECT_EQ(svc.LastRequest().body, sent);

  req.MaxTokens = -5;
  req.Temperature.reset();
  req.TopP.reset();
  req.Stop.clear();
  // A negative MaxTokens gives num_predict 0.
  EXPECT_EQ(buildOllamaOptions(req).num_predict, 0);
}

TEST(OllamaProviderTest, ExtractBase64FromDataURI) {
  // A data URI yields everything after its first comma, or "" when it has no comma. A bare string
  // passes only if it looks like base64 of sufficient length and valid padding. Embedded newlines
  // are allowed, and URLs are rejected.
  const std::pair<std::string, std::string> cases[] = {
      {"data:image/jpeg;base64,AAAA", "AAAA"},
      {"data:anything,", ""},
      {"data:no-comma", ""},
      {"QUJDREVGR0hJSktMTU5PUFFS", "QUJDREVGR0hJSktMTU5PUFFS"},  // 24 characters
      {"QUJDREVGR0hJSktMTU5P", ""},                              // 20: too short
      {"QUJDREVGR0hJSktMTU5PUFF", ""},                           // bad padding
      {"QUJD\nREVGR0hJSktMTU5PUFFS", "QUJD\nREVGR0hJSktMTU5PUFFS"},
      {"https://example.com/cat.jpg", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(extractBase64FromDataURI(in), out) << in;
  // Only the first 100 bytes are tried.
  std::string longer = std::string(100, 'A') + "!!!";
  // The trailing "!!!" lies past the 100 checked bytes, so the whole string is returned unchanged.
  EXPECT_EQ(extractBase64FromDataURI(longer), longer);
}

TEST(OllamaProviderTest, EndpointsAndProxy) {
  FakeModelService proxy(testsupport::ReplyWith(200, OllamaLine("via proxy", true)));
  FakeModelService upstream(testsupport::ReplyWith(200, OllamaLine("direct", true)));
  base::ProxyEnvironment env{.httpProxy = proxy.URL()};
  // The host "api.localhost" counts as local and bypasses the proxy. Every suffix, including "//"
  // and "/v1/", resolves to /api/chat.
  std::string local = "http://api.localhost:" + std::to_string(upstream.Port());
  for (const char* suffix : {"", "/", "/v1", "/v1/", "//"}) {
    auto resp = Provider(local + suffix, Settings(env))->ChatCompletion(base::Context(), Ask("hi"));
    ASSERT_TRUE(resp) << suffix << ": " << resp.error().Text();
    EXPECT_EQ(resp->Choices.at(0).Message.GetTextContent(), "direct") << suffix;
    EXPECT_EQ(upstream.LastRequest().target, "/api/chat") << suffix;
  }
  // A non-local host goes through the proxy with an absolute target, and "/v1" is still removed.
  auto remote = Provider("http://ollama.example:11434/v1", Settings(env))
                    ->ChatCompletion(base::Context(), Ask("hi"));
  ASSERT_TRUE(remote) << remote.error().Text();
  EXPECT_EQ(remote->Choices.at(0).Message.GetTextContent(), "via proxy");
  EXPECT_EQ(proxy.LastRequest().target, "http://ollama.example:11434/api/chat");
}

TEST(OllamaProviderTest, CompleteAnswer) {
  FakeModelService svc([](Exchange& ex) {
    const std::string& t = ex.request.target;
    if (t.starts_with("/length")) {
      ex.Reply(200, OllamaLine("cut", true, "length", "llava:13b"));
    } else if (t.starts_with("/other")) {
      ex.Reply(200, OllamaLine("x", true, "unload") + "\n" + OllamaLine("y", true));
    } else if (t.starts_with("/s404")) {
      ex.Reply(404, R"({"error":"model 'zz' not found"})");
    } else if (t.starts_with("/garbage")) {
      ex.Reply(200, "<html>");
    } else if (t.starts_with("/shape")) {
      ex.Reply(200, R"({"message":{"content":["a"]}})");
    } else if (t.starts_with("/error200")) {
      ex.Reply(200, R"({"error":"model 'zz' not found"})");
    } else {
      ex.Reply(200, R"({"model":"llava:7b","message":{"role":"assistant","content":"hello"},)"
                    R"("done":true,"total_duration":5,"eval_count":4})");
    }
  });
  auto ask = [&](const std::string& path) {
    return Provider(svc.URL() + path)->ChatCompletion(base::Context(), Ask("hi", "requested"));
  };
  auto plain = ask("");
  ASSERT_TRUE(plain) << plain.error().Text();
  // IDs are generated with the "ollama-" prefix.
  EXPECT_TRUE(plain->ID.starts_with("ollama-"));
  EXPECT_EQ(plain->Object, "chat.completion");
  EXPECT_EQ(plain->Model, "llava:7b");  // as Ollama reports it, not as requested
  ASSERT_EQ(plain->Choices.size(), 1u);
  EXPECT_EQ(plain->Choices[0].Message.Role, "assistant");
  EXPECT_EQ(plain->Choices[0].Message.GetTextContent(), "hello");
  EXPECT_EQ(plain->Choices[0].FinishReason, "stop");
  ASSERT_TRUE(plain->Usage);
  // The reply has no prompt count, so PromptTokens is 0, and TotalTokens is the sum 0 + 4.
  EXPECT_EQ(plain->Usage->PromptTokens, 0);
  EXPECT_EQ(plain->Usage->CompletionTokens, 4);
  EXPECT_EQ(plain->Usage->TotalTokens, 4);

  EXPECT_EQ(ask("/length")->Choices.at(0).FinishReason, "length");
  EXPECT_EQ(ask("/length")->Usage->TotalTokens, 33);
  // Only the first line of the body is read. Its unknown done_reason passes through as the finish
  // reason.
  EXPECT_EQ(ask("/other")->Choices.at(0).FinishReason, "unload");
  // A non-2xx reply becomes an error carrying the status and the raw body.
  EXPECT_EQ(ask("/s404").error().Text(),
            R"(Ollama API error 404: {"error":"model 'zz' not found"})");
  EXPECT_TRUE(ask("/garbage").error().Text().starts_with("decoding Ollama response: "));
  // An error object under 200 is a refusal, not an empty answer.
  EXPECT_EQ(ask("/error200").error().Text(),
            R"(Ollama API error 200: {"error":"model 'zz' not found"})");
  // A type mismatch reports the field and the expected type.
  EXPECT_EQ(ask("/shape").error().Text(),
            "decoding Ollama response: cannot unmarshal array into field ollamaMessage.content of "
            "type string");

  // The service is destroyed at the end of this block, so the port is closed.
  int port;
  {
    FakeModelService gone(nullptr);
    port = gone.Port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/chat";
  auto down = Provider("http://127.0.0.1:" + std::to_string(port))->ChatCompletion({}, Ask("x"));
  ASSERT_FALSE(down);
  // The stream and non-stream paths use different prefixes, and both name the full /api/chat URL.
  EXPECT_TRUE(down.error().Text().starts_with("sending request to Ollama " + url + ": "))
      << down.error().Text();
  auto downStream =
      Provider("http://127.0.0.1:" + std::to_string(port))->ChatCompletionStream({}, Ask("x"));
  ASSERT_FALSE(downStream);
  EXPECT_TRUE(
      downStream.error().Text().starts_with("sending stream request to Ollama " + url + ": "));
}

TEST(OllamaProviderTest, StreamOfLines) {
  base::LogCapture log;
  // An empty line is skipped silently. "{not json" is logged once and skipped. A trailing "\r" is
  // tolerated. The done line ends the stream, so the last line is never read. That leaves three
  // chunks.
  FakeModelService svc(testsupport::StreamLines(
      {OllamaLine("Hel", false), "", "{not json", OllamaLine("lo", false) + "\r",
       OllamaLine("", true, "stop"), OllamaLine("never read", false)},
      {}, "application/x-ndjson"));
  auto stream = Provider(svc.URL())->ChatCompletionStream(base::Context(), Ask("hi"));
  ASSERT_TRUE(stream) << stream.error().Text();
  auto chunks = Drain(**stream);
  ASSERT_EQ(chunks.size(), 3u);
  for (const auto& c : chunks) {
    EXPECT_FALSE(c.Error);
    EXPECT_EQ(c.ID, chunks[0].ID);
    EXPECT_EQ(c.Object, "chat.completion.chunk");
    EXPECT_EQ(c.Model, "llava");  // the request's effective model
  }
  EXPECT_TRUE(chunks[0].ID.starts_with("ollama-stream-"));
  // The first chunk's JSON has only content in its delta and no finish_reason.
  EXPECT_EQ(chunks[0].MarshalJSON(),
            R"({"id":")" + chunks[0].ID + R"(","object":"chat.completion.chunk","created":)" +
                std::to_string(chunks[0].Created) +
                R"(,"model":"llava","choices":[{"index":0,"delta":{"content":"Hel"}}]})");
  EXPECT_EQ(chunks[1].Choices->at(0).Delta.Content, "lo");
  EXPECT_EQ(chunks[1].Choices->at(0).FinishReason, "");
  EXPECT_EQ(chunks[2].Choices->at(0).FinishReason, "stop");
  int failures = 0;
  for (const auto& line : log.Lines())
    if (line.starts_with("[Ollama] Failed to parse stream chunk: ")) ++failures;
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(Json::parse(svc.LastRequest().body)["stream"], true);

  // A stream that ends without a done line finishes without an error chunk.
  svc.SetHandler(testsupport::StreamLines({OllamaLine("a", false)}));
  auto noDone = Provider(svc.URL())->ChatCompletionStream(base::Context(), Ask("hi"));
  ASSERT_TRUE(noDone);
  auto rest = Drain(**noDone);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_FALSE(rest[0].Error);
}

TEST(OllamaProviderTest, StreamFailures) {
  FakeModelService svc([](Exchange& ex) {
    const std::string& t = ex.request.target;
    if (t.starts_with("/s404")) {
      ex.Reply(404, "not found", "text/plain");
      return;
    }
    ex.StartChunked(200, "application/x-ndjson");
    ex.Send(OllamaLine("first", false) + "\n");
    if (t.starts_with("/drop")) {
      ex.Drop();
    } else if (t.starts_with("/long")) {
      // A single line of one MiB plus one byte is too long for the stream reader and produces an
      // error chunk.
      ex.Send(std::string((1 << 20) + 1, ' ') + "\n");
    } else {
      ex.Stall();
    }
  });
  // A non-2xx status arrives before any stream exists, so ChatCompletionStream itself fails.
  auto refused = Provider(svc.URL() + "/s404")->ChatCompletionStream(base::Context(), Ask("hi"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Ollama API error 404: not found");

  for (const char* path : {"/drop", "/long"}) {
    auto s = Provider(svc.URL() + path)->ChatCompletionStream(base::Context(), Ask("hi"));
    ASSERT_TRUE(s);
    auto chunks = Drain(**s);
    // One good chunk comes first, then an error chunk with an empty ID and no choices.
    ASSERT_EQ(chunks.size(), 2u) << path;
    ASSERT_TRUE(chunks[1].Error) << path;
    EXPECT_TRUE(chunks[1].Error->Text().starts_with("reading Ollama NDJSON stream: "))
        << chunks[1].Error->Text();
    EXPECT_EQ(chunks[1].ID, "");
    EXPECT_FALSE(chunks[1].Choices);
  }

  base::Context ctx = base::Context::Background().WithCancel();
  auto s = Provider(svc.URL() + "/stall")->ChatCompletionStream(ctx, Ask("hi"));
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Next());
  // After cancellation, Next returns one chunk carrying a canceled error and then nothing more.
  ctx.Cancel();
  auto last = (*s)->Next();
  ASSERT_TRUE(last && last->Error);
  EXPECT_TRUE(last->Error->IsCanceled()) << last->Error->Text();
  EXPECT_FALSE((*s)->Next());
}

// A multi-line JSON body is decoded whole into one chunk, and HTML becomes one decoding-error
// chunk. An error object on the stream becomes a final error chunk after any chunks already
// delivered, and the line after it is not read.
TEST(OllamaProviderTest, AStreamedRequestAnsweredOtherwise) {
  const std::string refusal = R"({"error":"model 'zz' not found"})";
  const std::string pretty = Json::parse(OllamaLine("whole", true, "length")).dump(2);
  FakeModelService svc([&](Exchange& ex) {
    const std::string& t = ex.request.target;
    if (t.starts_with("/whole")) return ex.Reply(200, pretty);
    if (t.starts_with("/html"))
      return ex.Reply(200, "<html>\n<p>Sign in</p>\n</html>\n", "text/html");
    ex.StartChunked(200, "application/x-ndjson");
    if (t.starts_with("/midway")) ex.Send(OllamaLine("half", false) + "\n");
    ex.Send(refusal + "\n");
    ex.Send(OllamaLine("never", true) + "\n");
  });
  auto drain = [&](const std::string& path) {
    auto s = Provider(svc.URL() + path)->ChatCompletionStream(base::Context(), Ask("hi"));
    EXPECT_TRUE(s) << path;
    return s ? Drain(**s) : std::vector<StreamChunk>{};
  };
  auto whole = drain("/whole");
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_FALSE(whole[0].Error);
  EXPECT_EQ(whole[0].Choices->at(0).Delta.Content, "whole");
  EXPECT_EQ(whole[0].Choices->at(0).FinishReason, "length");

  auto page = drain("/html");
  ASSERT_EQ(page.size(), 1u);
  ASSERT_TRUE(page[0].Error);
  EXPECT_TRUE(page[0].Error->Text().starts_with("decoding Ollama response: "))
      << page[0].Error->Text();

  for (const char* path : {"/first", "/midway"}) {
    auto chunks = drain(path);
    const bool midway = std::string_view(path) == "/midway";
    ASSERT_EQ(chunks.size(), midway ? 2u : 1u) << path;
    EXPECT_EQ(chunks.front().Error.has_value(), !midway);
    ASSERT_TRUE(chunks.back().Error) << path;
    EXPECT_EQ(chunks.back().Error->Text(), "Ollama API error 200: " + refusal);
  }
}

// The 100ms timeout bounds the wait for headers and for the first chunk, not the whole stream. The
// flowing case takes about 300ms and still succeeds.
TEST(OllamaProviderTest, TheWaitForTheFirstChunkIsBoundedAndAFlowingStreamIsNot) {
  FakeModelService svc([](Exchange& ex) {
    const std::string& t = ex.request.target;
    if (t.starts_with("/head")) {
      // Only the status line is sent, so the headers never finish and ChatCompletionStream fails
      // with a deadline error.
      ex.WriteRaw("HTTP/1.1 200 OK\r\n");
      ex.Stall();
      return;
    }
    ex.StartChunked(200, "application/x-ndjson");
    if (t.starts_with("/silent")) {
      // A blank line does not count as the first chunk.
      ex.Send("\n");
      ex.Stall();
      return;
    }
    for (int i = 0; i < 6; ++i) {
      ex.Send(OllamaLine(std::to_string(i), i == 5) + "\n");
      ex.Pause(50ms);
    }
  });
  auto open = [&](const std::string& path) {
    return Provider(svc.URL() + path, ClientSettings{.timeout = 100ms, .proxyEnvironment = {}})
        ->ChatCompletionStream(base::Context(), Ask("hi"));
  };
  const std::string url = svc.URL() + "/head/api/chat";
  auto head = open("/head");
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().Text(), "sending stream request to Ollama " + url + ": Post \"" + url +
                                     "\": no answer within 100ms");
  EXPECT_TRUE(head.error().IsDeadlineExceeded());

  auto silent = open("/silent");
  ASSERT_TRUE(silent);
  auto none = Drain(**silent);
  ASSERT_EQ(none.size(), 1u);
  ASSERT_TRUE(none[0].Error);
  EXPECT_EQ(none[0].Error->Text(), "reading Ollama NDJSON stream: no first chunk within 100ms");

  auto flowing = open("/flowing");
  ASSERT_TRUE(flowing);
  std::string text;
  for (const auto& c : Drain(**flowing)) {
    EXPECT_FALSE(c.Error) << c.Error->Text();
    if (c.Choices) text += c.Choices->at(0).Delta.Content;
  }
  EXPECT_EQ(text, "012345");
}

TEST(OllamaProviderTest, MapDoneReason) {
  // An empty done reason maps to "stop", and every other value passes through unchanged.
  EXPECT_EQ(mapDoneReason(""), "stop");
  EXPECT_EQ(mapDoneReason("stop"), "stop");
  EXPECT_EQ(mapDoneReason("length"), "length");
  EXPECT_EQ(mapDoneReason("load"), "load");
}

}  // namespace
}  // namespace vlm
