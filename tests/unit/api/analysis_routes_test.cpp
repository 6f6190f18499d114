// POST /api/analyze over real sockets, with the router's provider pointed at a fake
// OpenAI-compatible service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "api_harness.h"
#include "base/base64.h"
#include "base/log.h"
#include "curl_client.h"
#include "imaging/jpeg.h"
#include "raw_conn.h"
#include "support/fake_model_service.h"
#include "vlm/config.h"
#include "vlm/router.h"

namespace api {
namespace {

using namespace std::chrono_literals;
using http::testing::CurlClient;
using http::testing::CurlReply;
using testing::ApiHarness;
using testsupport::FakeModelService;

std::string JPEGBase64() {
  imaging::Image image(16, 16);
  std::fill(image.Bytes().begin(), image.Bytes().end(), 0x90);
  return base::Base64Encode(imaging::encodeJPEG(image.View(), 80).value());
}

// A router whose one, active provider is the fake service.
std::unique_ptr<vlm::Router> RouterFor(const FakeModelService& svc) {
  auto config = std::make_shared<vlm::VLMConfig>(std::vector<vlm::ProviderConfig>{
      {.Name = "fake", .Type = "openai", .Endpoint = svc.URL(), .Model = "m", .Active = true}});
  return std::make_unique<vlm::Router>(
      config, vlm::ClientSettings{.proxyEnvironment = base::ProxyEnvironment{}});
}

class AnalyzeRouteTest : public ::testing::Test {
 protected:
  CurlReply Post(const std::string& body) {
    return curl_.Fetch(h_.Url("/api/analyze"), "POST", body);
  }

  FakeModelService svc_{testsupport::ReplyWith(200, testsupport::OpenAIChatBody("{}"))};
  std::unique_ptr<vlm::Router> router_ = RouterFor(svc_);
  ApiHarness h_{{.fps = 0, .router = router_.get()}};
  CurlClient curl_;
};

TEST_F(AnalyzeRouteTest, RequestsRefusedBeforeAnyModelCall) {
  const std::string img = JPEGBase64();
  std::string twelve = R"({"query":"q","timestamps":[0,1,2,3,4,5,6,7,8,9,10,11],"images_b64":[)";
  for (int i = 0; i < 11; ++i) twelve += "\"" + img + "\",";
  twelve += "\"data:image/jpeg;base64," + img + "\"]}";
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"get", "GET", "", 405, R"({"error":"method not allowed"})"},
      {"not json", "POST", "images please", 400, R"({"error":"invalid JSON"})"},
      {"empty body", "POST", "", 400, R"({"error":"invalid JSON"})"},
      {"a list", "POST", "[]", 400, R"({"error":"invalid JSON"})"},
      {"query a number", "POST", R"({"query":5})", 400, R"({"error":"invalid JSON"})"},
      {"images a text", "POST", R"({"query":"q","images_b64":"abc"})", 400,
       R"({"error":"invalid JSON"})"},
      {"timestamp a text", "POST", R"({"query":"q","images_b64":[""],"timestamps":["1"]})", 400,
       R"({"error":"invalid JSON"})"},
      {"lengths", "POST", R"({"query":"q","images_b64":["a","b"],"timestamps":[1]})", 400,
       R"({"error":"images_b64 and timestamps must have same length"})"},
      {"no query", "POST", R"({"images_b64":["%%%"],"timestamps":[1],"query":""})", 400,
       R"({"error":"query is required"})"},
      {"null body", "POST", "null", 400, R"({"error":"query is required"})"},
      {"twelfth image", "POST", twelve, 400, R"({"error":"invalid base64 image at index 11"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = curl_.Fetch(h_.Url("/api/analyze"), c.method, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.message + "\n");
    EXPECT_EQ(reply.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(AnalyzeRouteTest, NoImagesIsAnAnalysisWithoutAModelCall) {
  auto reply = Post(R"({"images_b64":[],"timestamps":[],"query":"anything?"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(reply.body, R"({"confidence":0,"events":[],"recommendation":"","root_cause":"",)"
                        R"("summary":"No frames provided"})"
                        "\n");
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(AnalyzeRouteTest, TheModelsAnswerBecomesTheReply) {
  svc_.SetHandler(testsupport::ReplyWith(
      200, testsupport::OpenAIChatBody(
               R"({"summary":"It crashed","events":[{"timestamp":2.5,"frame_no":1,)"
               R"("event_type":"error","description":"dialog","severity":"critical"}],)"
               R"("root_cause":"bad input","confidence":0.7})")));
  const std::string img = JPEGBase64();
  auto reply = Post(R"({"images_b64":[")" + img + R"(",")" + img +
                    R"("],"timestamps":[1.0,2.5],"query":"what broke?","context":"editor"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body,
            R"({"confidence":0.7,"events":[{"description":"dialog","frame_no":1,)"
            R"("severity":"critical","timestamp":2.5,"type":"error"}],"recommendation":"",)"
            R"("root_cause":"bad input","summary":"It crashed"})"
            "\n");

  // One request, under the provider's model, frames numbered by position.
  ASSERT_EQ(svc_.Requests().size(), 1u);
  auto sent = nlohmann::json::parse(svc_.LastRequest().body);
  EXPECT_EQ(sent["model"], "m");
  const auto& parts = sent["messages"][0]["content"];
  ASSERT_EQ(parts.size(), 6u);
  EXPECT_NE(std::string(parts[0]["text"]).find("Time span: 1.5 seconds\nContext: editor\n"),
            std::string::npos);
  EXPECT_EQ(parts[1]["text"], "\n--- Frame #0 (t=1.0s) ---");
  EXPECT_EQ(parts[3]["text"], "\n--- Frame #1 (t=2.5s) ---");

  // A failed call is still a 200 reply.
  svc_.SetHandler(testsupport::ReplyWith(404, R"({"error":{"message":"no such model"}})"));
  auto failed = Post(R"({"images_b64":[")" + img + R"("],"timestamps":[0],"query":"q"})");
  ASSERT_EQ(failed.status, 200);
  auto j = nlohmann::json::parse(failed.body);
  EXPECT_TRUE(std::string(j["summary"]).starts_with("Analysis failed: ")) << failed.body;
}

TEST_F(AnalyzeRouteTest, AClientThatGoesAwayCancelsTheModelCall) {
  std::atomic<bool> seen{false}, cancelled{false};
  svc_.SetHandler([&](testsupport::Exchange& ex) {
    seen = true;
    cancelled = ex.Stall();  // true once the server hangs up on the service
  });
  const std::string body =
      R"({"images_b64":[")" + JPEGBase64() + R"("],"timestamps":[0],"query":"q"})";
  {
    http::testing::RawConn conn(h_.port());
    ASSERT_TRUE(conn.Send("POST /api/analyze HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!seen && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(seen);
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!cancelled && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cancelled);
}

// Every provider type is asked for the model its entry names; an entry naming none gets
// the analyzer's own default.
TEST(AnalyzeRouteModelTest, AsksForTheActiveProvidersModel) {
  struct Case {
    std::string type, model;
    std::string wanted;
  } cases[] = {
      {"openai", "gpt-4o-mini", "gpt-4o-mini"},
      {"openai", "", "gemini-1.5-pro"},
      {"ollama", "llava:13b", "llava:13b"},
      {"gemini", "gemini-2.0-flash", "gemini-2.0-flash"},
  };
  const std::string body =
      R"({"images_b64":[")" + JPEGBase64() + R"("],"timestamps":[0],"query":"q"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.model);
    const std::string answer = R"({"summary":"fine","confidence":0.5})";
    FakeModelService svc(
        testsupport::ReplyWith(200, c.type == "gemini"   ? testsupport::GeminiBody(answer)
                                    : c.type == "ollama" ? testsupport::OllamaLine(answer, true)
                                                         : testsupport::OpenAIChatBody(answer)));
    // A second, inactive entry with another model must not be taken.
    auto config = std::make_shared<vlm::VLMConfig>(std::vector<vlm::ProviderConfig>{
        {.Name = "other", .Type = "openai", .Endpoint = svc.URL(), .Model = "not-this"},
        {.Name = "fake",
         .Type = c.type,
         .Endpoint = svc.URL(),
         .APIKey = "k",
         .Model = c.model,
         .Active = true}});
    vlm::Router router(config, vlm::ClientSettings{.proxyEnvironment = base::ProxyEnvironment{}});
    ApiHarness h({.fps = 0, .router = &router});
    CurlClient curl;
    auto reply = curl.Fetch(h.Url("/api/analyze"), "POST", body);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(nlohmann::json::parse(reply.body)["summary"], "fine") << reply.body;
    ASSERT_EQ(svc.Requests().size(), 1u);
    const auto& sent = svc.LastRequest();
    if (c.type == "gemini")
      EXPECT_NE(sent.target.find("/models/" + c.wanted + ":generateContent"), std::string::npos)
          << sent.target;
    else
      EXPECT_EQ(nlohmann::json::parse(sent.body)["model"], c.wanted);
  }
}

TEST(AnalyzeRouteWithoutModelTest, NotRegisteredWithoutAnActiveProvider) {
  base::LogCapture log;
  auto router = std::make_unique<vlm::Router>(std::make_shared<vlm::VLMConfig>());
  for (vlm::Router* r : {static_cast<vlm::Router*>(nullptr), router.get()}) {
    log.Clear();
    ApiHarness h({.fps = 0, .router = r});
    CurlClient curl;
    auto reply = curl.Fetch(h.Url("/api/analyze"), "POST", R"({"query":"q"})");
    EXPECT_EQ(reply.status, 404);
    EXPECT_TRUE(log.Contains("[AnalysisHandler] VLM not configured, /api/analyze disabled"));
  }
}

}  // namespace
}  // namespace api
