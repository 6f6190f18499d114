/*
 * Exercises the OpenAI-style chat provider against a local fake model service, covering both the
 * one-shot ChatCompletion path and the ChatCompletionStream path. Each test builds a provider from
 * an Entry config and Settings, and points it at a FakeModelService whose handler picks a reply
 * from the request target. The test then compares what the service recorded with the answer, error
 * or chunks the provider returned. Stream tests read chunks with Drain or Next and use Contents to
 * flatten delta text into one comparable string. LogCapture collects log lines so tests can count
 * parse warnings and check that the key stays out of them.
 */
#include "vlm/openai_provider.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/channel.h"
#include "base/log.h"
#include "chat_test_helpers.h"
#include "support/fake_model_service.h"

namespace vlm {
namespace {

using testing::Ask;
using testing::Drain;

using namespace std::chrono_literals;
using testsupport::Exchange;
using testsupport::FakeModelService;
using Json = nlohmann::json;

// An empty timeout means no client time limit. The empty ProxyEnvironment means no proxy unless a
// test builds its own settings, as LocalEndpointsBypassTheProxy does.
ClientSettings Settings(std::optional<std::chrono::milliseconds> timeout = {}) {
  return ClientSettings{.timeout = timeout, .proxyEnvironment = base::ProxyEnvironment{}};
}

// Builds an active entry named main of type openai. An empty key leads to no Authorization header
// being sent, as the first test checks.
ProviderConfig Entry(std::string endpoint, std::string key = "sk-test",
                     std::string model = "gpt-x") {
  return ProviderConfig{.Name = "main",
                        .Type = "openai",
                        .Endpoint = std::move(endpoint),
                        .APIKey = std::move(key),
                        .Model = std::move(model),
                        .Active = true};
}

// Joins each choice's delta content with a trailing bar, so chunks "one" and "two" give one|two|.
// A chunk without Choices adds nothing, which keeps error chunks out of the string.
std::string Contents(const std::vector<StreamChunk>& chunks) {
  std::string out;
  for (const auto& c : chunks)
    if (c.Choices)
      for (const auto& d : *c.Choices) out += d.Delta.Content + "|";
  return out;
}

// Runs the request twice. The first run uses a plain /v1 base and no request model, so the
// configured gpt-x is used. The second uses a /v1// base, an empty key and a request model, which
// wins over the configured one.
TEST(OpenAIProviderTest, CompleteAnswerRequestAndReply) {
  FakeModelService svc(testsupport::ReplyWith(200, testsupport::OpenAIChatBody("hello")));
  struct Case {
    std::string suffix, key, model, wantModel;
  };
  const Case cases[] = {
      {"", "sk-test", "", "gpt-x"},
      {"//", "", "named", "named"},
  };
  for (const auto& c : cases) {
    // With suffix // the endpoint ends in /v1//, yet the target checked below is still
    // /v1/chat/completions, so trailing slashes are trimmed before the path is appended.
    auto p = NewOpenAIProvider(Entry(svc.URL() + "/v1" + c.suffix, c.key), Settings());
    EXPECT_EQ(p->Name(), "main");
    auto req = Ask("hi", c.model);
    req.Stream = true;  // the complete path never streams
    auto resp = p->ChatCompletion(base::Context(), req);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->ID, "chatcmpl-1");
    EXPECT_EQ(resp->Choices.at(0).Message.GetTextContent(), "hello");
    ASSERT_TRUE(resp->Usage);
    EXPECT_EQ(resp->Usage->TotalTokens, 12);

    auto got = svc.LastRequest();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/v1/chat/completions");
    EXPECT_EQ(got.Header("Content-Type"), "application/json");
    if (c.key.empty()) {
      EXPECT_FALSE(got.Header("Authorization"));
    } else {
      EXPECT_EQ(got.Header("Authorization"), "Bearer " + c.key);
    }
    // The body carries only model and messages, in that order. The stream flag the request set is
    // absent from it.
    EXPECT_EQ(got.body,
              R"({"model":")" + c.wantModel + R"(","messages":[{"role":"user","content":"hi"}]})");
  }
}

TEST(OpenAIProviderTest, CompleteAnswerFailures) {
  // Each target prefix selects one failure kind. Any target that matches none of them stalls, so
  // the 200ms client limit fires.
  FakeModelService svc([](Exchange& ex) {
    // For /noerror-null/chat/completions the substring starts at index 9, just after /noerror-,
    // and runs to the second slash at index 13. That gives null and the body
    // {"id":"b","error":null}. The empty case sends an empty string instead.
    const std::string& t = ex.request.target;
    if (t.starts_with("/s201"))
      ex.Reply(201, testsupport::OpenAIChatBody("x"));
    else if (t.starts_with("/s429"))
      ex.Reply(429, R"({"error":{"message":"slow \"down\""}})");
    else if (t.starts_with("/s500"))
      ex.Reply(500, "boom", "text/plain");
    else if (t.starts_with("/garbage"))
      ex.Reply(200, "<html>");
    else if (t.starts_with("/shape"))
      ex.Reply(200, R"({"choices":{"index":0}})");
    else if (t.starts_with("/trailing"))
      ex.Reply(200, R"({"id":"a"} and more)");
    else if (t.starts_with("/utf8"))
      ex.Reply(200, "{\"id\":\"a\xc3\"}");
    else if (t.starts_with("/error200"))
      ex.Reply(200, R"({"error":{"message":"Incorrect API key provided","type":"invalid"}})");
    else if (t.starts_with("/noerror-"))  // "/noerror-null/..." and the like
      ex.Reply(200,
               R"({"id":"b","error":)" +
                   (t.starts_with("/noerror-empty") ? "\"\"" : t.substr(9, t.find('/', 1) - 9)) +
                   "}");
    else
      ex.Stall();
  });
  // Builds a fresh provider per path with a 200ms limit, so the stalled case ends quickly.
  auto run = [&](const std::string& path) {
    return NewOpenAIProvider(Entry(svc.URL() + path), Settings(200ms))
        ->ChatCompletion(base::Context(), Ask("hi"));
  };
  const std::string base = svc.URL();
  // A 201 with a valid body still fails, so success is not any 2xx status. The error text carries
  // the status, the full URL and the raw body unchanged.
  EXPECT_EQ(run("/s201").error().Text(), "API error 201 from " + base + "/s201/chat/completions: " +
                                             testsupport::OpenAIChatBody("x"));
  EXPECT_EQ(run("/s429").error().Text(), "API error 429 from " + base + "/s429/chat/completions: " +
                                             R"({"error":{"message":"slow \"down\""}})");
  EXPECT_EQ(run("/s500").error().Text(),
            "API error 500 from " + base + "/s500/chat/completions: boom");
  EXPECT_TRUE(run("/garbage").error().Text().starts_with("decoding response: "));
  // A JSON object where an array belongs yields a typed message naming the field and the expected
  // []Choice type.
  EXPECT_EQ(run("/shape").error().Text(),
            "decoding response: cannot unmarshal object into field ChatResponse.choices of type "
            "[]Choice");
  EXPECT_EQ(run("/trailing")->ID, "a");  // only the first JSON value is read
  // A broken UTF-8 byte inside a string is replaced with U+FFFD (bytes EF BF BD) instead of
  // failing the decode.
  EXPECT_EQ(run("/utf8")->ID, "a\xEF\xBF\xBD");
  // An error object under 200 is the service's refusal, not an answer without choices.
  EXPECT_EQ(run("/error200").error().Text(),
            "API error 200 from " + base + "/error200/chat/completions: " +
                R"({"error":{"message":"Incorrect API key provided","type":"invalid"}})");
  // An error member that is null, false or an empty string is not treated as a refusal, so the
  // answer decodes normally.
  for (const char* none : {"null", "false", "empty"}) {
    auto answer = run(std::string("/noerror-") + none);
    ASSERT_TRUE(answer) << none << ": " << answer.error().Text();
    EXPECT_EQ(answer->ID, "b");
  }

  auto stalled = run("/stall");  // cut at the client's time limit
  ASSERT_FALSE(stalled);
  // The timeout surfaces as a send failure whose error still reports the deadline-exceeded kind.
  EXPECT_TRUE(stalled.error().Text().starts_with("sending request to " + base +
                                                 "/stall/chat/completions: "))
      << stalled.error().Text();
  EXPECT_TRUE(stalled.error().IsDeadlineExceeded());

  // An unclosed IPv6 bracket makes the URL unparseable, so the call fails while creating the
  // request.
  auto bad = NewOpenAIProvider(Entry("http://[::1"), Settings())->ChatCompletion({}, Ask("x"));
  EXPECT_TRUE(bad.error().Text().starts_with("creating request: ")) << bad.error().Text();
}

TEST(OpenAIProviderTest, StreamRelaysDataLines) {
  base::LogCapture log;
  // The SSE lines cover several cases. Comment, event, id and retry lines are ignored. A data line
  // with no space after the colon is read without a warning. A trailing CR is stripped. "[DONE] "
  // with a trailing space is logged as a parse failure rather than ending the stream. The exact
  // marker ends it, so the line after it is not relayed.
  FakeModelService svc(testsupport::StreamLines({
      ": keep-alive",
      "event: message",
      "id: 7",
      "retry: 1000",
      testsupport::OpenAIStreamLine("one"),
      "",
      R"(data:{"id":"no-blank","choices":[]})",
      testsupport::OpenAIStreamLine("two", "stop") + "\r",
      "data: [DONE] ",
      "data: {broken",
      testsupport::OpenAIStreamLine("three"),
      "data: [DONE]",
      testsupport::OpenAIStreamLine("after the end"),
  }));
  // The endpoint ends in /v1/ and the key is empty. Both are checked below, through the target and
  // through the missing Authorization header.
  auto p = NewOpenAIProvider(Entry(svc.URL() + "/v1/", ""), Settings());
  auto stream = p->ChatCompletionStream(base::Context(), Ask("hi"));
  ASSERT_TRUE(stream) << stream.error().Text();
  auto chunks = Drain(**stream);
  EXPECT_EQ(Contents(chunks), "one|two|three|");
  for (const auto& c : chunks) EXPECT_FALSE(c.Error);
  // An upstream "finish_reason": null comes out empty and is left out when written again.
  EXPECT_EQ(chunks[0].MarshalJSON(),
            R"({"id":"chatcmpl-s","object":"chat.completion.chunk","created":1700000000,)"
            R"("model":"gpt-test","choices":[{"index":0,"delta":{"content":"one"}}]})");
  // chunks[1] is the "two" chunk, so the no-space data line with an empty choices array produced
  // no relayed chunk.
  EXPECT_EQ(chunks[1].Choices->at(0).FinishReason, "stop");
  auto failures = 0;
  for (const auto& line : log.Lines())
    if (line.starts_with("[OpenAI] Failed to parse stream chunk: ")) ++failures;
  EXPECT_EQ(failures, 2);  // "[DONE] " with its blank, and the broken line

  auto got = svc.LastRequest();
  EXPECT_EQ(got.target, "/v1/chat/completions");
  EXPECT_EQ(got.Header("Accept"), "text/event-stream");
  EXPECT_FALSE(got.Header("Authorization"));
  // The stream request sets stream to true and keeps the configured model, since the request names
  // none.
  EXPECT_EQ(Json::parse(got.body)["stream"], true);
  EXPECT_EQ(Json::parse(got.body)["model"], "gpt-x");
}

// A body that ends without [DONE] closes the stream without an error chunk. A comment alone yields
// no chunks, and a single data line yields one clean chunk.
TEST(OpenAIProviderTest, StreamEndsWithoutMarker) {
  FakeModelService svc(testsupport::StreamLines({": only a comment"}));
  auto p = NewOpenAIProvider(Entry(svc.URL()), Settings());
  auto empty = p->ChatCompletionStream(base::Context(), Ask("hi"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(Drain(**empty).empty());

  // The same provider is reused after the handler changes, so one provider serves more than one
  // stream.
  svc.SetHandler(testsupport::StreamLines({testsupport::OpenAIStreamLine("a")}));
  auto one = p->ChatCompletionStream(base::Context(), Ask("hi"));
  ASSERT_TRUE(one);
  auto chunks = Drain(**one);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_FALSE(chunks[0].Error);
}

// A refusal before streaming starts fails the call itself. Failures after the stream has opened
// arrive as a final error chunk.
TEST(OpenAIProviderTest, StreamFailures) {
  FakeModelService svc([](Exchange& ex) {
    const std::string& t = ex.request.target;
    if (t.starts_with("/s404")) {
      ex.Reply(404, "no such model", "text/plain");
    } else if (t.starts_with("/drop")) {
      ex.StartChunked(200, "text/event-stream");
      ex.Send(testsupport::OpenAIStreamLine("partial") + "\n");
      ex.Drop();
    } else {
      ex.StartChunked(200, "text/event-stream");
      ex.Send(testsupport::OpenAIStreamLine("first") + "\n");
      // After the first chunk comes one data line of 1 << 20 bytes. Reading it ends the stream
      // with a reading SSE stream error.
      ex.Send("data: " + std::string(1 << 20, 'x') + "\n");
    }
  });
  auto stream = [&](const std::string& path) {
    return NewOpenAIProvider(Entry(svc.URL() + path), Settings())
        ->ChatCompletionStream(base::Context(), Ask("hi"));
  };
  auto refused = stream("/s404");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "API error 404 from " + svc.URL() + "/s404/chat/completions: no such model");

  // /drop cuts the connection mid-body and /long sends the oversized line. Both relay the good
  // chunk and then exactly one error chunk.
  for (const char* path : {"/drop", "/long"}) {
    auto s = stream(path);
    ASSERT_TRUE(s) << path;
    auto chunks = Drain(**s);
    ASSERT_EQ(chunks.size(), 2u) << path;
    EXPECT_FALSE(chunks[0].Error);
    ASSERT_TRUE(chunks[1].Error);
    EXPECT_TRUE(chunks[1].Error->Text().starts_with("reading SSE stream: "))
        << chunks[1].Error->Text();
  }

  // Takes the port of a service that is destroyed at the end of the block, so the later request
  // goes to a port whose service is gone.
  int port;
  {
    FakeModelService gone(nullptr);
    port = gone.Port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto unreachable = NewOpenAIProvider(Entry(url), Settings())->ChatCompletionStream({}, Ask("x"));
  ASSERT_FALSE(unreachable);
  // Stream send failures carry their own "sending stream request" prefix, distinct from the
  // one-shot path's prefix.
  EXPECT_TRUE(unreachable.error().Text().starts_with("sending stream request to " + url +
                                                     "/chat/completions: "));
}

TEST(OpenAIProviderTest, StreamLinesMayEndWithABareCR) {
  base::LogCapture log;
  FakeModelService svc([](Exchange& ex) {
    // A line may end in CR, LF or CRLF. The expected output has exactly three chunks and no parse
    // warning, so the split CRLF below adds no extra line.
    ex.StartChunked(200, "text/event-stream");
    // A "\r\n" split between two arrivals is still one line end.
    ex.Send(testsupport::OpenAIStreamLine("one") + "\r\r" + testsupport::OpenAIStreamLine("two") +
            "\r");
    // The first write ends with CR and the second begins with LF, which pairs with it.
    ex.Pause(20ms);
    // Here the [DONE] marker ends in a bare CR and still stops the stream, so the next write is
    // not relayed.
    ex.Send("\n\r\n: note\r" + testsupport::OpenAIStreamLine("three") + "\r\rdata: [DONE]\r");
    ex.Send(testsupport::OpenAIStreamLine("after the end") + "\r");
  });
  auto stream = NewOpenAIProvider(Entry(svc.URL()), Settings())
                    ->ChatCompletionStream(base::Context(), Ask("hi"));
  ASSERT_TRUE(stream) << stream.error().Text();
  auto chunks = Drain(**stream);
  EXPECT_EQ(Contents(chunks), "one|two|three|");
  for (const auto& c : chunks) EXPECT_FALSE(c.Error);
  EXPECT_FALSE(log.Contains("[OpenAI] Failed to parse stream chunk: "));
}

// A stream request may get a plain JSON answer instead of SSE. A whole response becomes one chunk,
// a 200 error object becomes one error chunk with the key redacted, an HTML page becomes a decode
// error, and an error data line midway ends the stream.
TEST(OpenAIProviderTest, AStreamedRequestAnsweredOtherwise) {
  // The response is dumped with two-space indentation, so the whole answer spans several lines
  // rather than one data line.
  const std::string pretty = Json::parse(testsupport::OpenAIChatBody("whole")).dump(2);
  const std::string refusal = R"({"error":{"message":"Incorrect API key provided sk-test"}})";
  FakeModelService svc([&](Exchange& ex) {
    const std::string& t = ex.request.target;
    if (t.starts_with("/whole")) {
      ex.Reply(200, pretty);
    } else if (t.starts_with("/error200")) {
      ex.Reply(200, refusal);
    } else if (t.starts_with("/html")) {
      ex.Reply(200, "<html>\n<body>Sign in to the network</body>\n</html>\n", "text/html");
    } else {
      ex.StartChunked(200, "text/event-stream");
      ex.Send(testsupport::OpenAIStreamLine("half") + "\n\n");
      ex.Send("data: " + refusal + "\n\n");
      ex.Send(testsupport::OpenAIStreamLine("never") + "\n\n");
    }
  });
  auto drain = [&](const std::string& path) {
    auto s = NewOpenAIProvider(Entry(svc.URL() + path), Settings())
                 ->ChatCompletionStream(base::Context(), Ask("hi"));
    EXPECT_TRUE(s) << path;
    return s ? Drain(**s) : std::vector<StreamChunk>{};
  };
  // A whole answer to a stream request is its one chunk.
  auto whole = drain("/whole");
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_FALSE(whole[0].Error);
  // The whole response is rewritten as a chunk: the object becomes chat.completion.chunk and the
  // message becomes a delta.
  EXPECT_EQ(whole[0].MarshalJSON(),
            R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,)"
            R"("model":"gpt-test","choices":[{"index":0,"delta":{"role":"assistant",)"
            R"("content":"whole"},"finish_reason":"stop"}]})");

  // The configured key inside the refusal message appears as [redacted].
  const std::string refusalShown =
      R"({"error":{"message":"Incorrect API key provided [redacted]"}})";
  auto refused = drain("/error200");
  ASSERT_EQ(refused.size(), 1u);
  ASSERT_TRUE(refused[0].Error);
  EXPECT_EQ(refused[0].Error->Text(),
            "API error 200 from " + svc.URL() + "/error200/chat/completions: " + refusalShown);

  auto page = drain("/html");
  ASSERT_EQ(page.size(), 1u);
  ASSERT_TRUE(page[0].Error);
  EXPECT_TRUE(page[0].Error->Text().starts_with("decoding response: ")) << page[0].Error->Text();

  // The service's error in the middle of the answer ends it as a failure.
  auto cut = drain("/midway");
  // The chunk sent after the error data line is not relayed.
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(Contents(cut), "half|");
  ASSERT_TRUE(cut[1].Error);
  EXPECT_EQ(cut[1].Error->Text(),
            "API error 200 from " + svc.URL() + "/midway/chat/completions: " + refusalShown);
}

// The client limit covers the response head and the wait for the first data chunk. A stream that
// is already flowing may run past it: 300ms against a 100ms bound.
TEST(OpenAIProviderTest, TheWaitForTheFirstChunkIsBoundedAndAFlowingStreamIsNot) {
  FakeModelService svc([](Exchange& ex) {
    const std::string& t = ex.request.target;
    if (t.starts_with("/head")) {
      ex.WriteRaw("HTTP/1.1 200 OK\r\n");  // and the rest of the head never comes
      ex.Stall();
      return;
    }
    ex.StartChunked(200, "text/event-stream");
    if (t.starts_with("/silent")) {
      ex.Send(": keep-alive\n\n");  // what comes is no chunk
      ex.Stall();
      return;
    }
    for (int i = 0; i < 6; ++i) {  // 300 ms in all, past the 100 ms bound
      ex.Send(testsupport::OpenAIStreamLine(std::to_string(i)) + "\n\n");
      ex.Pause(50ms);
    }
  });
  auto open = [&](const std::string& path) {
    return NewOpenAIProvider(Entry(svc.URL() + path), Settings(100ms))
        ->ChatCompletionStream(base::Context(), Ask("hi"));
  };
  auto head = open("/head");
  ASSERT_FALSE(head);
  // A head that never completes fails the call with a deadline error that names the method and the
  // URL.
  EXPECT_EQ(head.error().Text(), "sending stream request to " + svc.URL() +
                                     "/head/chat/completions: Post \"" + svc.URL() +
                                     "/head/chat/completions\": no answer within 100ms");
  EXPECT_TRUE(head.error().IsDeadlineExceeded());

  auto silent = open("/silent");
  ASSERT_TRUE(silent) << silent.error().Text();
  auto none = Drain(**silent);
  ASSERT_EQ(none.size(), 1u);
  ASSERT_TRUE(none[0].Error);
  // A keep-alive comment does not count as a first chunk, so the bound still fires after the
  // stream has opened.
  EXPECT_EQ(none[0].Error->Text(), "reading SSE stream: no first chunk within 100ms");
  EXPECT_TRUE(none[0].Error->IsDeadlineExceeded());

  auto flowing = open("/flowing");
  ASSERT_TRUE(flowing) << flowing.error().Text();
  auto all = Drain(**flowing);
  EXPECT_EQ(Contents(all), "0|1|2|3|4|5|");
  for (const auto& c : all) EXPECT_FALSE(c.Error) << c.Error->Text();
}

// Cancelling the context yields one canceled error chunk, after which the stream ends.
TEST(OpenAIProviderTest, CancellationEndsTheStreamWithOneErrorChunk) {
  FakeModelService svc([](Exchange& ex) {
    ex.StartChunked(200, "text/event-stream");
    ex.Send(testsupport::OpenAIStreamLine("first") + "\n");
    ex.Stall();
  });
  base::Context ctx = base::Context::Background().WithCancel();
  // No time limit applies to a stream: only the context ends it.
  auto p = NewOpenAIProvider(Entry(svc.URL()), Settings(50ms));
  auto stream = p->ChatCompletionStream(ctx, Ask("hi"));
  ASSERT_TRUE(stream);
  auto first = (*stream)->Next();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->Error);
  std::this_thread::sleep_for(100ms);  // past the client limit: the stream still runs
  ctx.Cancel();
  auto last = (*stream)->Next();
  ASSERT_TRUE(last);
  ASSERT_TRUE(last->Error);
  EXPECT_TRUE(last->Error->IsCanceled()) << last->Error->Text();
  // An empty Next after the error chunk marks the end of the stream.
  EXPECT_FALSE((*stream)->Next());
}

// 200 lines are sent while the reader sleeps, and all of them arrive in order.
TEST(OpenAIProviderTest, AStreamThatRunsAheadOfItsReaderDropsNothing) {
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) lines.push_back(testsupport::OpenAIStreamLine(std::to_string(i)));
  FakeModelService svc(testsupport::StreamLines(lines));
  auto stream = NewOpenAIProvider(Entry(svc.URL()), Settings())
                    ->ChatCompletionStream(base::Context(), Ask("hi"));
  ASSERT_TRUE(stream);
  std::this_thread::sleep_for(50ms);  // let the service send ahead
  auto chunks = Drain(**stream);
  ASSERT_EQ(chunks.size(), 200u);
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(chunks[i].Choices->at(0).Delta.Content, std::to_string(i));
}

TEST(OpenAIProviderTest, DroppingAStreamEndsItsRequest) {
  // A capacity of 2 lets both handler runs TrySend without waiting for a receiver.
  base::Channel<bool> released(2);  // the service saw the client go
  FakeModelService svc([&released](Exchange& ex) {
    ex.StartChunked(200, "text/event-stream");
    for (int i = 0; i < 100; ++i) ex.Send(testsupport::OpenAIStreamLine("x") + "\n");
    (void)released.TrySend(ex.Stall());
  });
  auto p = NewOpenAIProvider(Entry(svc.URL()), Settings());
  for (int i = 0; i < 2; ++i) {  // unread chunks waiting, then nothing left to read
    auto stream = p->ChatCompletionStream(base::Context(), Ask("hi"));
    ASSERT_TRUE(stream);
    if (i == 1) {
      // Reads exactly the 100 chunks sent, leaving only the stall behind.
      for (int k = 0; k < 100; ++k) ASSERT_TRUE((*stream)->Next());
    }
  }
  // value_or(false) turns a receive that times out after five seconds into a failed expectation.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(released.ReceiveFor(5s).value_or(false)) << i;
}

TEST(OpenAIProviderTest, LocalEndpointsBypassTheProxy) {
  struct Case {
    const char* endpoint;
    bool local;
  };
  const Case cases[] = {
      {"http://localhost:8000/v1", true},   {"http://127.0.0.1:1234", true},
      {"http://[::1]:11434", true},         {"http://mylocalhost.example/v1", true},
      {"https://api.openai.com/v1", false}, {"http://LOCALHOST:1", false},
      {"http://127.0.0.2:1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLocalEndpoint(c.endpoint), c.local) << c.endpoint;

  FakeModelService proxy(testsupport::ReplyWith(200, testsupport::OpenAIChatBody("via proxy")));
  FakeModelService upstream(testsupport::ReplyWith(200, testsupport::OpenAIChatBody("direct")));
  // Only httpProxy is set. It points at a second fake service, so a request sent through the proxy
  // is answered with "via proxy".
  ClientSettings viaProxy{.timeout = {},
                          .proxyEnvironment = base::ProxyEnvironment{.httpProxy = proxy.URL()}};
  auto text = [&](const std::string& endpoint) {
    auto r = NewOpenAIProvider(Entry(endpoint), viaProxy)->ChatCompletion({}, Ask("x"));
    return r ? r->Choices.at(0).Message.GetTextContent() : r.error().Text();
  };
  // *.localhost resolves to the loopback address but is no loopback name to the proxy rule.
  EXPECT_EQ(text("http://api.localhost:" + std::to_string(upstream.Port())), "direct");
  EXPECT_EQ(text("http://models.example:8000/v1"), "via proxy");
  // A proxied request carries the absolute URL as its target.
  EXPECT_EQ(proxy.LastRequest().target, "http://models.example:8000/v1/chat/completions");
}

}  // namespace
}  // namespace vlm

namespace vlm {
namespace {

// A service (or a proxy in between) that echoes the request's headers back.
TEST(OpenAIProviderTest, TheKeyNeverLeavesInAnErrorOrALogLine) {
  // The service echoes the Authorization header, into a 401 body or into a broken data line. Each
  // place the echo could come back, error text or log line, must not contain the key.
  const std::string key = "sk-secret-123";
  FakeModelService svc([](Exchange& ex) {
    const std::string echo = ex.request.Header("Authorization").value_or("");
    if (ex.request.target.starts_with("/lines")) {
      ex.StartChunked(200, "text/event-stream");
      // The echoed header sits in an unterminated JSON string, so parsing fails and the provider
      // logs the line.
      ex.Send("data: {\"id\":\"" + echo + "\n\n");
      ex.EndChunked();
      return;
    }
    ex.Reply(401, R"({"error":"bad key )" + echo + R"("})");
  });
  base::LogCapture log;
  auto provider = NewOpenAIProvider(Entry(svc.URL(), key), Settings(2s));
  auto whole = provider->ChatCompletion(base::Context(), Ask("hi"));
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().Text(),
            "API error 401 from " + svc.URL() +
                "/chat/completions: {\"error\":\"bad key Bearer [redacted]\"}");
  auto stream = provider->ChatCompletionStream(base::Context(), Ask("hi"));
  ASSERT_FALSE(stream);
  // The stream request to the root path gets the same 401 and fails at once.
  EXPECT_EQ(stream.error().Text().find(key), std::string::npos) << stream.error().Text();

  auto lines = NewOpenAIProvider(Entry(svc.URL() + "/lines", key), Settings(2s))
                   ->ChatCompletionStream(base::Context(), Ask("hi"));
  ASSERT_TRUE(lines) << lines.error().Text();
  (void)Drain(**lines);
  ASSERT_FALSE(log.Lines().empty());
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;
}

}  // namespace
}  // namespace vlm
