/*
 * Drives the chat, health and provider routes through RouterHarness, either in process with Serve
 * or over a loopback socket after Open, with FakeModelService instances answering as OpenAI,
 * Gemini or Ollama services. Tests build providers with Entry and switch among them with
 * config->SetActive followed by router->ReloadProviders. Each test then checks status, headers,
 * the exact body and the lines captured by base::LogCapture. Streaming tests share promises
 * between the fake service's handler and the test thread, so the service sends its next chunk only
 * after the client has seen the previous one.
 */
#include "api/model_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "base/log.h"
#include "model_routes_harness.h"
#include "vlm/health_checker.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;
using testing::ChatBody;
using testing::Entry;
using testing::Exchange;
using testing::FakeModelService;
using ::testing::HasSubstr;
using testing::ParseEvents;
using testing::RouterHarness;
using ::testing::StartsWith;

std::string ActiveName(const Router& r) {
  auto p = r.ActiveProvider();
  return p ? p->Name() : std::string("<none>");
}

// Every case here must be answered by the route itself; the final check on svc.Requests() shows
// that no case, not even those on the harness with a live provider, reached the service.
TEST(RouterTest, ChatRequestsRefusedBeforeAnyProviderIsCalled) {
  FakeModelService svc(testing::OpenAIService("never"));
  RouterHarness none({});
  // `none` has no entries, so it shows the 503; `one` has a reachable provider, so its 400s show
  // that the body is checked before any provider call.
  RouterHarness one({Entry("oa", "openai", svc.URL() + "/v1", true)});
  struct Case {
    RouterHarness* h;
    std::string method, body;
    int status;
    std::string errorPrefix;
  };
  // The method is checked before the provider: GET on `none` gives 405, not 503. The 400 cases are
  // malformed or cut JSON, "stop" as a string, "stream" as a string, a numeric role and a
  // top-level array; the last case nests 70000 arrays and must stop at the depth limit of 256.
  const Case cases[] = {
      {&none, "GET", "", 405, "method not allowed"},
      {&one, "GET", ChatBody("hi"), 405, "method not allowed"},
      {&none, "POST", ChatBody("hi"), 503, "no VLM provider configured"},
      {&one, "POST", "", 400, "invalid request JSON: "},
      {&one, "POST", "{\"messages\": [", 400, "invalid request JSON: "},
      {&one, "POST", R"({"messages":[],"stop":"x"})", 400, "invalid request JSON: "},
      {&one, "POST", R"({"messages":[],"stream":"yes"})", 400, "invalid request JSON: "},
      {&one, "POST", R"({"messages":[{"role":7}]})", 400, "invalid request JSON: "},
      {&one, "POST", R"([1,2])", 400, "invalid request JSON: "},
      // Deep enough to overflow the stack of any recursive step after decoding.
      {&one, "POST",
       R"({"messages":[{"role":"user","content":)" + std::string(70000, '[') +
           std::string(70000, ']') + "}]}",
       400, "invalid request JSON: exceeded max depth of 256"},
  };
  for (const auto& c : cases) {
    // Only the method and body vary; the target is always the chat route.
    auto rec = c.h->Serve(c.method, "/v1/chat/completions", c.body);
    EXPECT_EQ(rec.status, c.status) << c.body.substr(0, 80);
    // Error bodies are JSON text but go out as plain text with nosniff, on every refusal path
    // listed above.
    EXPECT_EQ(rec.HeaderMap().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(rec.HeaderMap().Get("X-Content-Type-Options"), "nosniff");
    // Checked before parsing so that a non-JSON body fails with the body printed rather than
    // throwing from parse.
    ASSERT_TRUE(rec.body.ends_with("}\n")) << rec.body;
    auto j = nlohmann::json::parse(rec.body);
    EXPECT_THAT(j.at("error").get<std::string>(), StartsWith(c.errorPrefix))
        << c.body.substr(0, 80);
    // The error message is the object's only member.
    EXPECT_EQ(j.size(), 1u);
  }
  // Pins the exact bytes: the key name, no spaces and the trailing newline.
  EXPECT_EQ(none.Serve("GET", "/v1/chat/completions").body, "{\"error\":\"method not allowed\"}\n");
  EXPECT_TRUE(svc.Requests().empty());
}

TEST(RouterTest, CompleteAnswersComeFromTheActiveProviderOfEachKind) {
  FakeModelService oa(testing::OpenAIService("openai says hi"));
  FakeModelService gm(testing::GeminiService("gemini says hi"));
  FakeModelService ol(testing::OllamaService("ollama says hi"));
  // oa is active at first; gm carries the key "gk" and an endpoint with the /v1beta prefix its
  // request target is checked against below.
  RouterHarness h({Entry("oa", "openai", oa.URL() + "/v1", true),
                   Entry("gm", "gemini", gm.URL() + "/v1beta", false, "gk"),
                   Entry("ol", "ollama", ol.URL())});
  // The message has a "name" and the request has "tools"; neither is forwarded, while
  // "temperature":0 and "stop" are, as the assertion on oa's last request shows.
  const std::string body = R"({"model":"","messages":[{"role":"user","content":"hi","name":"n"}],)"
                           R"("tools":[{"type":"function"}],"temperature":0,"stop":["x"]})";
  struct Case {
    std::string name, text;
  };
  for (const Case& c :
       {Case{"oa", "openai says hi"}, Case{"gm", "gemini says hi"}, Case{"ol", "ollama says hi"}}) {
    // Each pass makes c.name the active entry and reloads the router's providers before serving,
    // so the three passes hit the three services in turn.
    ASSERT_TRUE(h.config->SetActive(c.name));
    h.router->ReloadProviders();
    // Created per pass so Contains only sees lines logged for this pass's request.
    base::LogCapture logs;
    auto rec = h.Serve("POST", "/v1/chat/completions", body);
    ASSERT_EQ(rec.status, 200) << c.name << ": " << rec.body;
    EXPECT_EQ(rec.HeaderMap().Get("Content-Type"), "application/json");
    ASSERT_TRUE(rec.body.ends_with("}\n"));
    auto j = nlohmann::json::parse(rec.body);
    EXPECT_EQ(j["choices"][0]["message"]["content"], c.text);
    // The empty model is logged as "model=" with nothing after it, and the count is of messages in
    // the client's body.
    EXPECT_TRUE(
        logs.Contains("[VLM] POST request: model= messages=1 stream=false provider=" + c.name));
  }
  // Members outside the chat model never reach the service; the model goes as named.
  EXPECT_EQ(oa.LastRequest().body,
            R"({"model":"m-oa","messages":[{"role":"user","content":"hi"}],"temperature":0,)"
            R"("stop":["x"]})");
  // After the loop ol is active; a named model "other" is sent as given, whereas the empty model
  // above became the configured "m-oa".
  EXPECT_EQ(h.Serve("POST", "/v1/chat/completions", ChatBody("q", false, "other")).status, 200);
  EXPECT_THAT(ol.LastRequest().body, HasSubstr(R"("model":"other")"));
  // Gemini carries the model in the request target, not the body.
  EXPECT_THAT(gm.Requests().at(0).target, StartsWith("/v1beta/models/m-gm:generateContent"));
}

// The upstream body has quotes and angle brackets, so comparing after JSON parsing shows it is
// relayed verbatim inside the error string.
TEST(RouterTest, ProviderFailuresReachTheClientAs502WithTheirWholeText) {
  const std::string upstreamBody = R"({"error":{"message":"slow \"down\" <now>"}})";
  FakeModelService svc(testsupport::ReplyWith(429, upstreamBody));
  RouterHarness h({Entry("oa", "openai", svc.URL() + "/v1", true)});
  // The message is "API error 429 from " plus the full upstream URL, ": " and the upstream body.
  const std::string want =
      "API error 429 from " + svc.URL() + "/v1/chat/completions: " + upstreamBody;
  // A streamed request whose service fails before any chunk becomes the same 502 as a whole one;
  // only the log prefix differs.
  for (bool stream : {false, true}) {
    base::LogCapture logs;
    auto rec = h.Serve("POST", "/v1/chat/completions", ChatBody("hi", stream));
    EXPECT_EQ(rec.status, 502);
    EXPECT_EQ(rec.HeaderMap().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(nlohmann::json::parse(rec.body).at("error"), want);
    EXPECT_TRUE(logs.Contains(std::string(stream ? "[VLM] Stream error from provider oa: "
                                                 : "[VLM] Error from provider oa: ") +
                              want));
  }
}

// The endpoint checks no members: the service decides, and its refusal is relayed.
TEST(RouterTest, ARequestWithoutMessagesIsTheServicesToRefuse) {
  FakeModelService svc(
      testsupport::ReplyWith(400, R"({"error":{"message":"messages: required"}})"));
  RouterHarness h({Entry("oa", "openai", svc.URL() + "/v1", true)});
  // The body has no "messages" member at all.
  auto rec = h.Serve("POST", "/v1/chat/completions", R"({"model":"x"})");
  EXPECT_EQ(rec.status, 502);
  EXPECT_THAT(nlohmann::json::parse(rec.body).at("error").get<std::string>(),
              HasSubstr(R"(API error 400 from )"));
  // The route forwards an empty messages list rather than refusing, leaving the 400 to the
  // service, which comes back as a 502.
  EXPECT_EQ(svc.LastRequest().body, R"({"model":"x","messages":[]})");
}

TEST(RouterTest, HealthRouteShowsTheConfigurationWithoutAChecker) {
  RouterHarness empty({});
  // The health route answers any method with 200.
  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto rec = empty.Serve(method, "/api/vlm/health");
    EXPECT_EQ(rec.status, 200);
    EXPECT_EQ(rec.HeaderMap().Get("Content-Type"), "application/json");
    // An empty provider list is written as null, not [].
    EXPECT_EQ(rec.body,
              R"({"active_provider":"","provider_count":0,"providers":null,"status":"ok"})"
              "\n");
  }
  // Both entries are listed, but provider_count is 1: the entry of type "unknown" is shown with
  // its model yet not counted.
  RouterHarness h({Entry("a", "openai", "http://127.0.0.1:9", true),
                   Entry("x", "unknown", "http://127.0.0.1:9")});
  EXPECT_EQ(h.Serve("GET", "/api/vlm/health").body,
            R"({"active_provider":"a","provider_count":1,"providers":[)"
            R"({"name":"a","type":"openai","model":"m-a","active":true},)"
            R"({"name":"x","type":"unknown","model":"m-x","active":false}],"status":"ok"})"
            "\n");
}

TEST(RouterTest, HealthRouteServesTheCheckerAndCloseStopsIt) {
  FakeModelService svc(testsupport::ReplyWith(200, "{}"));
  RouterHarness h({Entry("a", "openai", svc.URL() + "/v1", true)});
  // With a 30 s interval the checker runs no second check during the test; the first GET already
  // shows the entry healthy with no "error" member.
  auto checker = NewHealthChecker(*h.router, 30s);
  h.router->SetHealthChecker(checker);
  checker->Start();
  auto j = nlohmann::json::parse(h.Serve("GET", "/api/vlm/health").body);
  EXPECT_EQ(j["provider_count"], 1);
  ASSERT_EQ(j["providers"].size(), 1u);
  EXPECT_EQ(j["providers"][0]["name"], "a");
  EXPECT_EQ(j["providers"][0]["healthy"], true);
  EXPECT_FALSE(j["providers"][0].contains("error"));

  // A change through the API refreshes the checker: the new entry is listed at once.
  auto created = h.Serve("POST", "/api/config/providers",
                         R"({"name":"b","type":"openai","endpoint":")" + svc.URL() + R"("})");
  // Creating "b" through the configuration route must refresh the checker, since the next health
  // read lists two providers with no reload called here.
  ASSERT_EQ(created.status, 201);
  j = nlohmann::json::parse(h.Serve("GET", "/api/vlm/health").body);
  EXPECT_EQ(j["provider_count"], 2);
  EXPECT_EQ(j["providers"].size(), 2u);

  // Capture starts before Close so the checker's stop message is seen.
  base::LogCapture logs;
  h.router->Close();
  EXPECT_TRUE(logs.Contains("[VLM Health] Health checker stopped"));
  // The route still answers after Close.
  EXPECT_EQ(h.Serve("GET", "/api/vlm/health").status, 200);  // still answers after Close
}

// The safety rule of the API holds on these routes: no "*" origin, foreign
// origins refused on changes, non-loopback hosts refused.
TEST(RouterTest, TheLoopbackRuleCoversTheModelRoutes) {
  FakeModelService svc(testing::OpenAIService("hello there"));
  RouterHarness h({Entry("a", "openai", svc.URL() + "/v1", true)});
  // Own is a loopback origin; foreign is not.
  const std::pair<std::string, std::string> own{"Origin", "http://127.0.0.1:8090"};
  const std::pair<std::string, std::string> foreign{"Origin", "http://evil.example"};
  struct Case {
    std::string method, target, body;
  };
  // A chat POST counts as a change, like the provider create, PATCH and DELETE.
  const Case changes[] = {
      {"POST", "/v1/chat/completions", ChatBody("hi")},
      {"POST", "/api/config/providers", R"({"name":"e","type":"openai","endpoint":"http://e"})"},
      {"PATCH", "/api/config/providers/a", ""},
      {"DELETE", "/api/config/providers/a", ""},
  };
  for (const auto& c : changes) {
    // A foreign Origin and a non-loopback Host are each refused with 403 on every change.
    auto rec = h.Serve(c.method, c.target, c.body, {foreign});
    EXPECT_EQ(rec.status, 403) << c.method << " " << c.target;
    EXPECT_EQ(h.Serve(c.method, c.target, c.body, {{"Host", "evil.example"}}).status, 403);
  }
  // None of the refused requests reached the service or altered the configuration.
  EXPECT_TRUE(svc.Requests().empty());
  EXPECT_EQ(h.config->ListProviders().size(), 1u);

  // This loop checks only the CORS header, not the status: a loopback Origin is echoed exactly and
  // no Origin gets no Allow-Origin header.
  const Case reads[] = {
      {"GET", "/api/vlm/health", ""},
      {"GET", "/api/config/providers", ""},
      {"POST", "/v1/chat/completions", ChatBody("hi")},
      {"POST", "/v1/chat/completions", ChatBody("hi", true)},
      {"PUT", "/api/config/providers/nobody", "{}"},
  };
  for (const auto& c : reads) {
    auto mine = h.Serve(c.method, c.target, c.body, {own});
    EXPECT_EQ(mine.HeaderMap().Get("Access-Control-Allow-Origin"), own.second) << c.target;
    auto plain = h.Serve(c.method, c.target, c.body);
    EXPECT_FALSE(plain.HeaderMap().Has("Access-Control-Allow-Origin")) << c.target;
  }
  // A read from a foreign origin is served, but without an Allow-Origin header.
  auto foreignRead = h.Serve("GET", "/api/config/providers", "", {foreign});
  EXPECT_EQ(foreignRead.status, 200);
  EXPECT_FALSE(foreignRead.HeaderMap().Has("Access-Control-Allow-Origin"));
}

// Streams over a real socket.
TEST(RouterStreamTest, EachChunkReachesTheClientBeforeTheNextOneIsSent) {
  // A shared future, because the handler lambda is copied and each copy must be able to wait.
  std::promise<void> firstSeen;
  auto seen = firstSeen.get_future().share();
  FakeModelService svc([seen](Exchange& ex) {
    ex.StartChunked(200, "text/event-stream");
    ex.Send(testsupport::OpenAIStreamLine("Hel") + "\n\n");
    // The service holds its second chunk until the test has read the first line; if the router
    // buffered the first chunk, the test would stall, the wait would time out after 5 s, and the
    // service would end with no second chunk.
    if (seen.wait_for(5s) != std::future_status::ready) return;
    ex.Send(testsupport::OpenAIStreamLine("lo", "stop") + "\n\ndata: [DONE]\n\n");
  });
  RouterHarness h({Entry("a", "openai", svc.URL() + "/v1", true)});
  h.Open();
  auto resp = h.Stream(ChatBody("hi", true));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->StatusCode(), 200);
  EXPECT_EQ(resp->Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(resp->Header("Cache-Control"), "no-cache");
  // Compared byte for byte: the router relays the service's chunk line unchanged.
  const std::string first =
      R"(data: {"id":"chatcmpl-s","object":"chat.completion.chunk","created":1700000000,)"
      R"("model":"gpt-test","choices":[{"index":0,"delta":{"content":"Hel"}}]})";
  // The outer check is that the read succeeded, the inner that a line arrived before the end of
  // the stream.
  auto line = resp->ReadLine();
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, first);
  // Releases the service to send the rest.
  firstSeen.set_value();
  std::string rest;
  ASSERT_TRUE(resp->ReadAll(rest));
  // The rest begins with "\n" because ReadLine took only the first event's line, not the blank
  // line that ends it.
  EXPECT_EQ(rest,
            "\n"
            R"(data: {"id":"chatcmpl-s","object":"chat.completion.chunk","created":1700000000,)"
            R"("model":"gpt-test","choices":[{"index":0,"delta":{"content":"lo"},)"
            R"("finish_reason":"stop"}]})"
            "\n\ndata: [DONE]\n\n");
}

// The status waits for the first chunk: a stream that fails before it is a 502 as a whole
// answer's failure is; one that fails after it ends with an error event and no "[DONE]".
TEST(RouterStreamTest, AFailedStreamLooksFailed) {
  FakeModelService ol(testing::OllamaService("one two three"));
  FakeModelService gm(testing::GeminiService("whole answer"));
  FakeModelService gmDown(testsupport::ReplyWith(500, R"({"error":"down"})"));
  FakeModelService cut([](Exchange& ex) {
    ex.StartChunked(200, "text/event-stream");
    ex.Send(testsupport::OpenAIStreamLine("a ") + "\n\n");
    ex.Send(testsupport::OpenAIStreamLine("b") + "\n\n");
    ex.Drop();
  });
  FakeModelService cutEarly([](Exchange& ex) {
    ex.StartChunked(200, "text/event-stream");
    ex.Drop();
  });
  // ol is active at first; the two Gemini entries carry a key, and the OpenAI ones use the bare
  // service URL.
  RouterHarness h({Entry("ol", "ollama", ol.URL(), true),
                   Entry("gm", "gemini", gm.URL(), false, "k"),
                   Entry("gmDown", "gemini", gmDown.URL(), false, "k"),
                   Entry("cut", "openai", cut.URL()), Entry("cutEarly", "openai", cutEarly.URL())});
  h.Open();
  struct Case {
    std::string name;
    int status;
    std::size_t dataLines;  // [DONE] and the error event included
    std::string text;
    std::string log;
  };
  // ol streams "one ", "two ", "three", a stop chunk and [DONE]: 5 data lines. Gemini answers
  // whole, so 1 chunk plus [DONE]. cut sends two chunks, then an error event: 3. gmDown and
  // cutEarly fail before any chunk, so they become whole 502 answers with no data lines.
  const Case cases[] = {
      {"ol", 200, 5, "one two three", ""},
      {"gm", 200, 2, "whole answer", ""},
      {"gmDown", 502, 0, "", "[VLM] Stream error from provider gmDown: Gemini API error 500: "},
      {"cut", 200, 3, "a b", "[VLM] Stream chunk error: reading SSE stream: "},
      {"cutEarly", 502, 0, "", "[VLM] Stream error from provider cutEarly: reading SSE stream: "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(h.config->SetActive(c.name));
    h.router->ReloadProviders();
    base::LogCapture logs;
    // Post reads the whole body over the socket.
    auto r = h.Post("/v1/chat/completions", ChatBody("hi", true));
    EXPECT_EQ(r.status, c.status) << c.name;
    auto events = ParseEvents(r.body);
    EXPECT_EQ(events.data.size(), c.dataLines) << c.name << ": " << r.body;
    EXPECT_EQ(events.text, c.text) << c.name;
    // Successful streams log nothing under "[VLM] Stream" and end with [DONE].
    if (c.log.empty()) {
      EXPECT_FALSE(logs.Contains("[VLM] Stream")) << c.name;
      EXPECT_TRUE(r.body.ends_with("\n\ndata: [DONE]\n\n")) << r.body;
    } else {
      EXPECT_TRUE(logs.Contains(c.log)) << c.name;
      EXPECT_EQ(r.body.find("[DONE]"), std::string::npos) << r.body;
    }
    // The expected message is the log text after its first ": ", e.g. "Gemini API error 500: " for
    // gmDown.
    if (c.status == 502) {
      auto body = nlohmann::json::parse(r.body);
      EXPECT_THAT(body["error"].get<std::string>(), StartsWith(c.log.substr(c.log.find(": ") + 2)));
    } else if (!c.log.empty()) {
      // A stream cut after its first chunk ends with an error event whose type is provider_error,
      // and no [DONE].
      auto last = nlohmann::json::parse(events.data.back());
      EXPECT_THAT(last["error"]["message"].get<std::string>(), StartsWith("reading SSE stream: "));
      EXPECT_EQ(last["error"]["type"], "provider_error");
      EXPECT_TRUE(r.body.ends_with("\"}}\n\n")) << r.body;
    }
  }
}

TEST(RouterStreamTest, AClientThatLeavesReleasesAStalledService) {
  std::promise<bool> released;
  auto done = released.get_future();
  // The handler reports through `released` whatever Stall returns once the exchange stops
  // stalling.
  FakeModelService svc([&released](Exchange& ex) { released.set_value(ex.Stall()); });
  RouterHarness h({Entry("a", "openai", svc.URL() + "/v1", true)});
  h.Open();
  for (bool stream : {true, false}) {
    // A promise can be set once, so each pass makes a fresh one; the handler captures it by
    // reference and sets the new one.
    released = std::promise<bool>();
    done = released.get_future();
    // Cancelled from another thread after 200 ms; Send then gets a failed Do and reports status
    // -1.
    base::Context ctx = base::Context::Background().WithCancel();
    std::thread leave([ctx] {
      std::this_thread::sleep_for(200ms);
      ctx.Cancel();
    });
    EXPECT_EQ(h.Send("POST", "/v1/chat/completions", ChatBody("hi", stream), ctx).status, -1);
    leave.join();
    // The service must be released within 5 s after the client leaves, in both streamed and whole
    // modes.
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "stream=" << stream;
    EXPECT_TRUE(done.get());
  }
}

TEST(RouterStreamTest, AStreamGoesOnWithItsProviderAcrossAConfigurationChange) {
  std::promise<void> go;
  auto goOn = go.get_future().share();
  FakeModelService a([goOn](Exchange& ex) {
    ex.StartChunked(200, "text/event-stream");
    ex.Send(testsupport::OpenAIStreamLine("from ") + "\n\n");
    if (goOn.wait_for(5s) != std::future_status::ready) return;
    ex.Send(testsupport::OpenAIStreamLine("a") + "\n\ndata: [DONE]\n\n");
  });
  FakeModelService b(testing::OpenAIService("from b"));
  // a is active; both endpoints are bare service URLs.
  RouterHarness h({Entry("a", "openai", a.URL(), true), Entry("b", "openai", b.URL())});
  h.Open();
  auto resp = h.Stream(ChatBody("hi", true));
  ASSERT_TRUE(resp);
  // Reading the first line shows the stream is already served by a before the configuration
  // changes.
  auto line = resp->ReadLine();
  ASSERT_TRUE(line && *line);
  const std::string first(**line);

  // Deleting the active entry while the stream is open makes b active.
  EXPECT_EQ(h.Send("DELETE", "/api/config/providers/a").status, 200);
  EXPECT_EQ(ActiveName(*h.router), "b");
  go.set_value();
  std::string rest;
  ASSERT_TRUE(resp->ReadAll(rest));
  // The newline ReadLine dropped is restored so ParseEvents sees the first event as its own line.
  auto events = ParseEvents(first + "\n" + rest);
  EXPECT_EQ(events.text, "from a");
  EXPECT_EQ(events.data.back(), "[DONE]");

  // A new request after the change goes to b.
  auto next = h.Post("/v1/chat/completions", ChatBody("hi"));
  EXPECT_EQ(next.JSON()["choices"][0]["message"]["content"], "from b");
}

}  // namespace
}  // namespace vlm
