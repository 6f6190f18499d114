#include "vlm/gemini_provider.h"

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
using Json = nlohmann::ordered_json;

// Long enough that its appearance anywhere would be visible.
const std::string kKey = "AIzaSyD-VISIBLE-KEY-0123456789abcdefghi";

ClientSettings Settings(std::optional<std::chrono::milliseconds> timeout = {}) {
  return ClientSettings{.timeout = timeout, .proxyEnvironment = base::ProxyEnvironment{}};
}

std::shared_ptr<GeminiProvider> Provider(const std::string& endpoint,
                                         ClientSettings s = Settings()) {
  return NewGeminiProvider(ProviderConfig{.Name = "gem",
                                          .Type = "gemini",
                                          .Endpoint = endpoint,
                                          .APIKey = kKey,
                                          .Model = "gemini-x",
                                          .Active = true},
                           std::move(s));
}

TEST(GeminiProviderTest, RequestConversion) {
  base::LogCapture log;
  ChatRequest req;
  req.Messages = {
      {"system", "be brief"},
      {"user", std::vector<ContentPart>{TextPart("T"), ImagePart("data:image/jpeg;base64,QkFTRTY0"),
                                        TextPart(""), ContentPart{.Type = "video"}}},
      {"assistant", "earlier answer"},
      {"", MessageContent()},
      {"tool",
       MessageContent::FromJSON(Json::parse(
           R"([{"type":"text","text":"J"},{"type":"image_url","image_url":"http://bare"},)"
           R"({"type":"image_url","image_url":{"url":"data:;base64,AAAA","detail":"high"}},)"
           R"({"type":"text","text":1},"loose",{"type":"image_url","image_url":{"url":5}}])"))},
      {"user", MessageContent::FromJSON(Json::parse(R"({"type":"text","text":"not a list"})"))},
  };
  req.Stop = {"END"};
  req.Stream = true;
  EXPECT_EQ(
      MarshalGeminiRequest(GeminiProvider::toGeminiRequest(req)),
      R"({"contents":[)"
      R"({"parts":[{"text":"be brief"}],"role":"user"},)"
      R"({"parts":[{"text":"T"},{"inline_data":{"mime_type":"image/jpeg","data":"QkFTRTY0"}},{}],)"
      R"("role":"user"},)"
      R"({"parts":[{"text":"earlier answer"}],"role":"model"},)"
      R"({"parts":null},)"
      R"({"parts":[{"text":"J"},{"inline_data":{"mime_type":"","data":"AAAA"}}],"role":"tool"},)"
      R"({"parts":null,"role":"user"}],)"
      R"("generationConfig":{}})");
  EXPECT_TRUE(log.Lines().empty());

  req.Temperature = 0.0;
  req.MaxTokens = 100;
  req.TopP = 0.5;
  EXPECT_TRUE(
      MarshalGeminiRequest(GeminiProvider::toGeminiRequest(req))
          .ends_with(R"("generationConfig":{"temperature":0,"maxOutputTokens":100,"topP":0.5}})"));
  // A request given up, its contents moved rather than copied, gives the same body.
  const std::string copied = MarshalGeminiRequest(GeminiProvider::toGeminiRequest(req));
  EXPECT_EQ(MarshalGeminiRequest(GeminiProvider::toGeminiRequest(Unshared(req))), copied);
}

TEST(GeminiProviderTest, ParseImagePart) {
  struct Case {
    std::string url;
    std::string mime, data, text;
  };
  const Case cases[] = {
      {"data:image/png;base64,iVBOR", "image/png", "iVBOR", ""},
      {"data:;base64,AAAA", "", "AAAA", ""},
      {"data:image/png;x=1;base64,a,b", "image/png", "a,b", ""},
      {"data:image/png,plain", "", "", "[image: data:image/png,plain]"},
      {"data:image/png;base64", "", "", "[image: data:image/png;base64]"},
      {"data:", "", "", "[image: data:]"},
      {"https://example.com/cat.jpg", "", "", "[image: https://example.com/cat.jpg]"},
  };
  for (const auto& c : cases) {
    base::LogCapture log;
    auto part = GeminiProvider::parseImagePart(c.url);
    EXPECT_EQ(part.text, c.text) << c.url;
    if (c.text.empty()) {
      ASSERT_TRUE(part.inline_data) << c.url;
      EXPECT_EQ(part.inline_data->mime_type, c.mime);
      EXPECT_EQ(part.inline_data->data, c.data);
      EXPECT_TRUE(log.Lines().empty());
    } else {
      EXPECT_FALSE(part.inline_data) << c.url;
      EXPECT_EQ(log.Lines(),
                std::vector<std::string>{
                    "[Gemini] Warning: unsupported image URL format, treating as text"});
    }
  }
}

TEST(GeminiProviderTest, MapFinishReason) {
  const std::pair<const char*, const char*> cases[] = {{"STOP", "stop"},
                                                       {"SAFETY", "content_filter"},
                                                       {"MAX_TOKENS", "length"},
                                                       {"RECITATION", "RECITATION"},
                                                       {"", ""},
                                                       {"stop", "stop"}};
  for (auto [in, out] : cases) EXPECT_EQ(mapFinishReason(in), out);
  EXPECT_EQ(mapRole("system"), "user");
  EXPECT_EQ(mapRole("assistant"), "model");
  EXPECT_EQ(mapRole("Assistant"), "Assistant");
}

TEST(GeminiProviderTest, CompleteAnswer) {
  FakeModelService svc(testsupport::ReplyWith(
      200,
      R"({"candidates":[)"
      R"({"content":{"parts":[{"text":"T1"},{"inline_data":{"data":"x"}},{"text":"T2"}],"role":"model"},)"
      R"("finishReason":"SAFETY","safetyRatings":[]},)"
      R"({"content":{"parts":[{"text":"second"}]},"finishReason":"OTHER"}],)"
      R"("usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":4,"totalTokenCount":7}})"));
  auto resp = Provider(svc.URL() + "/v1beta")->ChatCompletion(base::Context(), Ask("hi"));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_TRUE(resp->ID.starts_with("gemini-"));
  EXPECT_EQ(resp->Object, "chat.completion");
  EXPECT_GT(resp->Created, 1'700'000'000);
  EXPECT_EQ(resp->Model, "gemini-x");
  ASSERT_EQ(resp->Choices.size(), 2u);
  EXPECT_EQ(resp->Choices[0].Message.Role, "assistant");
  EXPECT_EQ(resp->Choices[0].Message.GetTextContent(), "T1T2");
  EXPECT_EQ(resp->Choices[0].FinishReason, "content_filter");
  EXPECT_EQ(resp->Choices[1].Index, 1);
  EXPECT_EQ(resp->Choices[1].FinishReason, "OTHER");
  ASSERT_TRUE(resp->Usage);
  EXPECT_EQ(resp->Usage->PromptTokens, 3);
  EXPECT_EQ(resp->Usage->CompletionTokens, 4);
  EXPECT_EQ(resp->Usage->TotalTokens, 7);

  auto got = svc.LastRequest();
  EXPECT_EQ(got.target, "/v1beta/models/gemini-x:generateContent?key=" + kKey);
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_FALSE(got.Header("Authorization"));
  EXPECT_EQ(got.body,
            R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"}],"generationConfig":{}})");

  svc.SetHandler(testsupport::ReplyWith(200, R"({"candidates":[]})"));
  auto named = Provider(svc.URL() + "/")->ChatCompletion(base::Context(), Ask("hi", "other"));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->Model, "other");
  EXPECT_TRUE(named->Choices.empty());
  EXPECT_FALSE(named->Usage);
  EXPECT_EQ(svc.LastRequest().target,
            "//models/other:generateContent?key=" + kKey);  // as configured
}

TEST(GeminiProviderTest, FailuresNeverShowTheKey) {
  FakeModelService svc([](Exchange& ex) {
    const std::string& t = ex.request.target;
    if (t.starts_with("/s429"))
      ex.Reply(429, "quota \"exceeded\"", "text/plain");
    else if (t.starts_with("/s201"))
      ex.Reply(201, testsupport::GeminiBody("x"));
    else if (t.starts_with("/echo"))
      ex.Reply(400, "bad request for " + ex.request.target, "text/plain");
    else if (t.starts_with("/garbage"))
      ex.Reply(200, "not json " + ex.request.target);
    else if (t.starts_with("/shape"))
      ex.Reply(200, R"({"candidates":[{"content":{"parts":"x"}}]})");
    else if (t.starts_with("/error200"))
      ex.Reply(200, R"({"error":{"code":400,"message":"API key not valid )" + kKey + R"("}})");
    else if (t.starts_with("/blocked"))
      ex.Reply(200, R"({"promptFeedback":{"blockReason":"SAFETY","safetyRatings":[]}})");
    else if (t.starts_with("/told"))
      ex.Reply(200, R"({"promptFeedback":{"blockReason":"OTHER","blockReasonMessage":"no"}})");
    else
      ex.Stall();
  });
  auto call = [&](const std::string& endpoint) {
    auto r = Provider(endpoint, Settings(150ms))->ChatCompletion(base::Context(), Ask("hi"));
    EXPECT_FALSE(r) << endpoint;
    std::string text = r ? "" : r.error().Text();
    EXPECT_EQ(text.find(kKey), std::string::npos) << text;
    return text;
  };
  EXPECT_EQ(call(svc.URL() + "/s429"), "Gemini API error 429: quota \"exceeded\"");
  EXPECT_EQ(call(svc.URL() + "/s201"), "Gemini API error 201: " + testsupport::GeminiBody("x"));
  EXPECT_EQ(
      call(svc.URL() + "/echo"),
      "Gemini API error 400: bad request for /echo/models/gemini-x:generateContent?key=[redacted]");
  EXPECT_TRUE(call(svc.URL() + "/garbage").starts_with("decoding Gemini response: "));
  EXPECT_EQ(call(svc.URL() + "/shape"),
            "decoding Gemini response: cannot unmarshal string into field geminiContent.parts of "
            "type []geminiPart");
  // Under 200, an error object or a prompt refused without candidates is no answer.
  EXPECT_EQ(
      call(svc.URL() + "/error200"),
      R"(Gemini API error 200: {"error":{"code":400,"message":"API key not valid [redacted]"}})");
  EXPECT_EQ(call(svc.URL() + "/blocked"), "Gemini blocked the prompt: SAFETY");
  EXPECT_EQ(call(svc.URL() + "/told"), "Gemini blocked the prompt: OTHER (no)");
  EXPECT_TRUE(call(svc.URL() + "/stall")
                  .starts_with("sending request to Gemini: Post \"" + svc.URL() +
                               "/stall/models/gemini-x:generateContent\": "));
  EXPECT_TRUE(call("http://[::1/v1beta").starts_with("creating request: "));
  int port;
  {
    FakeModelService gone(nullptr);
    port = gone.Port();
  }
  EXPECT_TRUE(
      call("http://127.0.0.1:" + std::to_string(port)).starts_with("sending request to Gemini: "));
}

TEST(GeminiProviderTest, StreamIsOneChunk) {
  FakeModelService svc(
      testsupport::ReplyWith(200, testsupport::GeminiBody("whole answer", "MAX_TOKENS")));
  auto p = Provider(svc.URL());
  auto stream = p->ChatCompletionStream(base::Context(), Ask("hi"));
  ASSERT_TRUE(stream);
  auto chunks = Drain(**stream);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_FALSE(chunks[0].Error);
  EXPECT_TRUE(chunks[0].ID.starts_with("gemini-"));
  EXPECT_EQ(chunks[0].Object, "chat.completion.chunk");
  EXPECT_EQ(chunks[0].Model, "gemini-x");
  ASSERT_TRUE(chunks[0].Choices);
  ASSERT_EQ(chunks[0].Choices->size(), 1u);
  EXPECT_EQ(chunks[0].Choices->at(0).Delta.Role, "assistant");
  EXPECT_EQ(chunks[0].Choices->at(0).Delta.Content, "whole answer");
  // The finish reason is the whole answer's.
  EXPECT_EQ(chunks[0].Choices->at(0).FinishReason, "length");
  for (auto [reason, want] : {std::pair{"SAFETY", "content_filter"},
                              {"STOP", "stop"},
                              {"RECITATION", "RECITATION"},
                              {"", ""}}) {
    svc.SetHandler(testsupport::ReplyWith(200, testsupport::GeminiBody("x", reason)));
    auto s = p->ChatCompletionStream(base::Context(), Ask("hi"));
    ASSERT_TRUE(s);
    auto got = Drain(**s);
    ASSERT_EQ(got.size(), 1u) << reason;
    EXPECT_EQ(got[0].Choices->at(0).FinishReason, want) << reason;
  }

  svc.SetHandler(testsupport::ReplyWith(200, "{}"));
  auto none = p->ChatCompletionStream(base::Context(), Ask("hi"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(Drain(**none).empty());

  svc.SetHandler(testsupport::ReplyWith(500, "down " + kKey, "text/plain"));
  auto failed = p->ChatCompletionStream(base::Context(), Ask("hi"));
  ASSERT_TRUE(failed);
  auto err = Drain(**failed);
  ASSERT_EQ(err.size(), 1u);
  ASSERT_TRUE(err[0].Error);
  EXPECT_EQ(err[0].Error->Text(), "Gemini API error 500: down [redacted]");
  EXPECT_EQ(err[0].MarshalJSON(), R"({"id":"","object":"","created":0,"model":"","choices":null})");

  // Cancelling the caller's context ends the one call and gives its error as the chunk.
  svc.SetHandler([](Exchange& ex) { ex.Stall(); });
  base::Context ctx = base::Context::Background().WithCancel();
  auto cut = p->ChatCompletionStream(ctx, Ask("hi"));
  ASSERT_TRUE(cut);
  ctx.Cancel();
  auto cancelled = Drain(**cut);
  ASSERT_EQ(cancelled.size(), 1u);
  ASSERT_TRUE(cancelled[0].Error);
  EXPECT_TRUE(cancelled[0].Error->IsCanceled()) << cancelled[0].Error->Text();
}

TEST(GeminiProviderTest, LocalEndpointsStillUseTheProxy) {
  FakeModelService proxy(testsupport::ReplyWith(200, testsupport::GeminiBody("via proxy")));
  FakeModelService upstream(testsupport::ReplyWith(200, testsupport::GeminiBody("direct")));
  auto p = Provider(
      "http://api.localhost:" + std::to_string(upstream.Port()),
      ClientSettings{.timeout = {},
                     .proxyEnvironment = base::ProxyEnvironment{.httpProxy = proxy.URL()}});
  auto resp = p->ChatCompletion(base::Context(), Ask("hi"));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->Choices.at(0).Message.GetTextContent(), "via proxy");
}

}  // namespace
}  // namespace vlm
