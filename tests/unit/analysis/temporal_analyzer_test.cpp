/*
 * Tests TemporalAnalyzer::AnalyzeSequence against a fake OpenAI-compatible service. A call with
 * frames sends one user message whose parts are an intro text, then a caption and an image for
 * each frame, then the question with the JSON shape to answer in. The reply is decoded into a
 * TemporalAnalysis. Undecodable replies, failed calls, empty responses and deadlines all come back
 * as records rather than errors, with the reason in Summary. ToJSON is checked for which fields it
 * writes.
 */
#include "analysis/temporal_analyzer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "base/log.h"
#include "imaging/jpeg.h"
#include "imaging/scaler.h"
#include "support/fake_model_service.h"
#include "vlm/openai_provider.h"

namespace analysis {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeModelService;
using testsupport::OpenAIChatBody;
using testsupport::ReplyWith;

// A uniform 32 × 24 JPEG that serves as a valid frame.
std::vector<uint8_t> SmallJPEG() {
  imaging::Image image(32, 24);
  std::fill(image.Bytes().begin(), image.Bytes().end(), 0x80);
  return imaging::encodeJPEG(image.View(), 90).value();
}

class TemporalAnalyzerTest : public ::testing::Test {
 protected:
  std::unique_ptr<TemporalAnalyzer> Analyzer(const imaging::Scaler* scaler) {
    // The analyzer is given its own model name, which replaces the provider's "own-model" in the
    // request body.
    return NewTemporalAnalyzer(provider_, "gemini-1.5-pro", scaler);
  }
  // By default: one frame at t = 1.5 s, numbered 0, with no context.
  TemporalAnalysis Ask(std::vector<FrameInput> frames = {{SmallJPEG(), 1.5, 0}},
                       const base::Context& ctx = {}) {
    return Analyzer(&scaler_)->AnalyzeSequence(ctx, frames, "what happened?", "");
  }
  void ModelSays(std::string content) { svc_.SetHandler(ReplyWith(200, OpenAIChatBody(content))); }
  // The content parts of the first message in the last request.
  nlohmann::json Parts() {
    return nlohmann::json::parse(svc_.LastRequest().body)["messages"][0]["content"];
  }

  FakeModelService svc_{ReplyWith(200, OpenAIChatBody("{}"))};
  imaging::Scaler scaler_{1024, 50, 80};
  std::shared_ptr<vlm::Provider> provider_ =
      vlm::NewOpenAIProvider(vlm::ProviderConfig{.Name = "fake",
                                                 .Type = "openai",
                                                 .Endpoint = svc_.URL(),
                                                 .Model = "own-model",
                                                 .Active = true},
                             vlm::ClientSettings{.proxyEnvironment = base::ProxyEnvironment{}});
};

TEST_F(TemporalAnalyzerTest, NoFramesNoModelCall) {
  TemporalAnalysis a = Ask({});
  // No frames gives a fixed record at once; summary and confidence are always written, and the
  // other fields appear only when set.
  EXPECT_EQ(base::json::Dump(ToJSON(a)), R"({"summary":"No frames provided","confidence":0})");
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(TemporalAnalyzerTest, RequestCaptionsEachFrameAndEndsWithTheQuestion) {
  const auto jpeg = SmallJPEG();
  const std::vector<uint8_t> junk = {'n', 'o', 'p', 'e'};
  // Only the request is inspected here, not the analysis.
  ModelSays("{}");
  (void)Analyzer(&scaler_)->AnalyzeSequence({}, {{jpeg, 10.0, 0}, {junk, 4.5, 7}},
                                            "Why did the dialog appear?", "login page");
  const auto body = nlohmann::json::parse(svc_.LastRequest().body);
  EXPECT_EQ(body["model"], "gemini-1.5-pro");
  EXPECT_EQ(body["max_tokens"], 2048);
  EXPECT_EQ(body["temperature"], 0.2);
  const auto parts = Parts();
  // Six parts: the intro, a caption and an image for each of the two frames, then the question.
  ASSERT_EQ(parts.size(), 6u);
  // The time span is the last frame's timestamp minus the first's in the given order, 4.5 - 10.0 =
  // -5.5, and the context line appears because a context was given.
  EXPECT_EQ(parts[0]["text"],
            "You are an expert visual analyst for a desktop monitoring system. You are shown a "
            "sequence of screenshots captured over time. Analyze the visual changes between "
            "frames to answer questions about what happened and why.\n\nTotal frames: 2\n"
            "Time span: -5.5 seconds\nContext: login page\n");
  EXPECT_EQ(parts[1]["text"], "\n--- Frame #0 (t=10.0s) ---");
  // Captions use each frame's own number, 7, not its position, 1.
  EXPECT_EQ(parts[3]["text"], "\n--- Frame #7 (t=4.5s) ---");
  constexpr std::string_view kPrefix = "data:image/jpeg;base64,";
  for (int i : {2, 4}) {
    EXPECT_EQ(parts[i]["type"], "image_url");
    EXPECT_FALSE(parts[i]["image_url"].contains("detail"));
    EXPECT_TRUE(std::string(parts[i]["image_url"]["url"]).starts_with(kPrefix));
  }
  // The JPEG went through the scaler (encoded anew); the junk went as it was.
  std::string first = parts[2]["image_url"]["url"];
  auto sent = base::Base64Decode(first.substr(kPrefix.size()));
  ASSERT_TRUE(sent);
  // Different bytes that still decode show that the frame was scaled and encoded again.
  EXPECT_NE(*sent, jpeg);
  EXPECT_TRUE(imaging::decodeJPEG(*sent));
  EXPECT_EQ(parts[4]["image_url"]["url"], std::string(kPrefix) + base::Base64Encode(junk));
  EXPECT_EQ(parts[5]["text"],
            "\n\nQuestion: Why did the dialog appear?\n\nRespond in JSON format:\n{\n"
            "  \"summary\": \"brief summary of findings\",\n  \"events\": [\n"
            "    {\"timestamp\": float, \"frame_no\": int, \"event_type\": "
            "\"change|error|action|idle\", \"description\": \"...\", \"severity\": "
            "\"info|warning|error|critical\"}\n  ],\n"
            "  \"root_cause\": \"analysis of why this happened (or null)\",\n"
            "  \"recommendation\": \"suggested action (or null)\",\n"
            "  \"confidence\": float (0-1)\n}");

  // One frame, no context, no scaler: a span of 0 and the bytes as they are.
  (void)Analyzer(nullptr)->AnalyzeSequence({}, {{jpeg, 3.25, 0}}, "q", "");
  const auto single = Parts();
  EXPECT_TRUE(
      std::string(single[0]["text"]).ends_with("Total frames: 1\nTime span: 0.0 seconds\n"));
  EXPECT_EQ(single[2]["image_url"]["url"], std::string(kPrefix) + base::Base64Encode(jpeg));
}

TEST_F(TemporalAnalyzerTest, AnswersThatAreRead) {
  // The JSON sits in a json fence inside prose; unknown keys such as "extra" and "other" are
  // ignored, and event types and severities outside the prompt's lists are kept as given.
  const std::string full =
      "Here is my analysis:\n```json\n"
      R"({"summary": "A dialog opened", "events": [
           {"timestamp": 1.5, "frame_no": 0, "event_type": "change", "description": "menu", "severity": "info"},
           {"timestamp": 3, "frame_no": 2, "event_type": "popup", "description": "dialog", "severity": "fatal", "extra": 1}],
         "root_cause": "a click", "recommendation": null, "confidence": 0.85, "other": [1]})"
      "\n```";
  ModelSays(full);
  base::LogCapture log;
  TemporalAnalysis a = Ask();
  EXPECT_EQ(a.Summary, "A dialog opened");
  ASSERT_EQ(a.Events.size(), 2u);
  // The integer 3 reads as a timestamp of 3.0, and "popup" and "fatal" pass through unchanged.
  EXPECT_EQ(a.Events[1], (TimelineEvent{3, 2, "popup", "dialog", "fatal"}));
  EXPECT_EQ(a.RootCause, "a click");
  // A null recommendation reads as an empty string, which ToJSON then leaves out.
  EXPECT_EQ(a.Recommendation, "");
  EXPECT_EQ(a.Confidence, 0.85);
  // RawResponse keeps the whole reply, prose and fence included.
  EXPECT_EQ(a.RawResponse, full);
  EXPECT_TRUE(log.Contains("[TemporalAnalyzer] Analysis complete: 2 events, confidence=0.85"));
  const auto j = ToJSON(a);
  EXPECT_EQ(
      base::json::Dump(j["events"][0]),
      R"({"timestamp":1.5,"frame_no":0,"event_type":"change","description":"menu","severity":"info"})");
  EXPECT_FALSE(j.contains("recommendation"));

  // null decodes to an empty record.
  ModelSays("null");
  TemporalAnalysis empty = Ask();
  EXPECT_EQ(base::json::Dump(ToJSON(empty)),
            R"({"summary":"","confidence":0,"raw_response":"null"})");
}

TEST_F(TemporalAnalyzerTest, AnswersThatAreNotDecodableBecomeTheSummary) {
  // A strict decode rejects every case: a tag that is not lowercase json, a fractional or quoted
  // frame_no, a quoted confidence, events as an object, text after the object, and a top-level
  // array; the whole reply then becomes Summary with confidence 0.
  const char* cases[] = {
      "The screen stayed the same.",
      "```JSON\n{\"summary\": \"x\"}\n```",  // the tag is case-sensitive
      R"({"summary": "x", "events": [{"frame_no": 2.5}]})",
      R"({"summary": "x", "events": [{"frame_no": "2"}]})",
      R"({"summary": "x", "confidence": "0.9"})",
      R"({"summary": "x", "events": {}})",
      R"({"summary": "x"} trailing)",
      R"(["summary"])",
  };
  for (const char* reply : cases) {
    SCOPED_TRACE(reply);
    ModelSays(reply);
    base::LogCapture log;
    TemporalAnalysis a = Ask();
    EXPECT_EQ(a.Summary, reply);
    EXPECT_EQ(a.RawResponse, reply);
    EXPECT_EQ(a.Confidence, 0);
    EXPECT_TRUE(a.Events.empty());
    // A failed decode logs only its parse error, with no completion line.
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_TRUE(log.Lines()[0].starts_with("[TemporalAnalyzer] JSON parse failed: "));
    // A reply on one line stands as it is.
    if (std::string_view(reply).find('\n') == std::string_view::npos) {
      EXPECT_TRUE(log.Lines()[0].ends_with(std::string(" (raw: ") + reply + ")")) << log.Lines()[0];
    }
  }
  // A reply that holds a line break is quoted and escaped (its first 300 characters), so
  // that it cannot forge log lines.
  const std::string longReply = "\n2026/01/01 00:00:00 [Fake] " + std::string(300, 'z');
  // This reply starts with a line break, so the log quotes it as an escaped string cut at 300
  // characters: its 28-character opening plus 272 z's.
  ModelSays(longReply);
  base::LogCapture log;
  EXPECT_EQ(Ask().Summary, longReply);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_TRUE(log.Lines()[0].ends_with(R"((raw: "\n2026/01/01 00:00:00 [Fake] )" +
                                       std::string(300 - 28, 'z') + "\")"))
      << log.Lines()[0];
}

TEST_F(TemporalAnalyzerTest, FailedCallsBecomeRecords) {
  // A 404 makes the call fail; its error text becomes RawResponse, and Summary is that text after
  // "Analysis failed: ", which is also logged.
  svc_.SetHandler(ReplyWith(404, R"({"error":{"message":"model gemini-1.5-pro not found"}})"));
  base::LogCapture log;
  TemporalAnalysis failed = Ask();
  EXPECT_TRUE(failed.Summary.starts_with("Analysis failed: ")) << failed.Summary;
  EXPECT_EQ("Analysis failed: " + failed.RawResponse, failed.Summary);
  EXPECT_NE(failed.RawResponse.find("not found"), std::string::npos);
  EXPECT_TRUE(log.Contains("[TemporalAnalyzer] VLM call failed: " + failed.RawResponse));

  svc_.SetHandler(ReplyWith(200, R"({"id":"x","choices":[]})"));
  // No choices gives a fixed summary and no raw response.
  EXPECT_EQ(base::json::Dump(ToJSON(Ask())), R"({"summary":"Empty VLM response","confidence":0})");

  // A stalled model ends with the caller's deadline.
  svc_.SetHandler([](testsupport::Exchange& ex) { ex.Stall(); });
  // The 300 ms deadline ends the stalled call, and the context's own message is carried into
  // Summary.
  TemporalAnalysis late =
      Ask({{SmallJPEG(), 0, 0}}, base::Context::Background().WithTimeout(300ms));
  EXPECT_TRUE(late.Summary.starts_with("Analysis failed: ")) << late.Summary;
  EXPECT_NE(late.Summary.find("context deadline exceeded"), std::string::npos) << late.Summary;
}

}  // namespace
}  // namespace analysis
