/*
 * Drives UIParser::DetectElements through the ParserTest fixture, which pairs a scripted
 * accessibility core with a fake OpenAI-compatible service. Detection asks the bridge first: when
 * it yields elements, they come back with confidence 1.0 and no request is made. When it yields
 * none, fails or is absent, the screenshot goes to the model, and the reply text is read into
 * elements numbered from 0. The tests also pin the request's shape, how replies are cut out of
 * prose and fences, how failed calls and deadlines surface as errors, and what callVLMWithImage
 * and stripMarkdownFences return.
 */
#include "agent/ui_parser.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "parser_fixture.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::ParserTest;

// The second record has no confidence or interactable, so it takes the defaults 0.8 and true, and
// its box, which runs past the small test screenshot, comes back unclipped.
constexpr const char* kTwo =
    R"([{"type":"button","label":"Search","x1":100,"y1":50,"x2":200,"y2":80,"confidence":0.9,"interactable":true},
        {"type":"text_field","label":"Query","x1":-5,"y1":0,"x2":7000,"y2":9}])";

TEST_F(ParserTest, AccessibilityElementsComeBackWithoutAModelRequest) {
  // Roles go through the same name check as model types, so "AXGroup" becomes "unknown"; a missing
  // interactable reads as false here, unlike the model path, and ids follow list order.
  Bridge(R"([{"role":"button","label":"OK","x1":1,"y1":2,"x2":3,"y2":4,"interactable":true},
             {"role":"AXGroup","label":"Pane","x1":0,"y1":0,"x2":50,"y2":60}])");
  base::LogCapture log;
  auto elements = Parser()->DetectElements({}, screenshot_);
  ASSERT_TRUE(elements) << elements.error().Text();
  EXPECT_EQ(*elements, (std::vector<UIElement>{{0, "button", "OK", 1, 2, 3, 4, 1.0, true},
                                               {1, "unknown", "Pane", 0, 0, 50, 60, 1.0, false}}));
  EXPECT_TRUE(log.Contains("[UIParser] [AX] Detected 2 elements (zero-latency)"));
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(ParserTest, ModelPathWhenTheBridgeFindsNothingFailsOrIsAbsent) {
  // An empty list and JSON null both count as zero elements, while a non-zero status or a
  // fractional coordinate counts as a failure; withBridge false builds the parser with no
  // accessibility source at all, so no AX line may be logged.
  struct Case {
    const char* name;
    std::optional<std::string> json;
    int32_t status;
    bool withBridge;
    const char* log;
  } cases[] = {
      {"empty", "[]", 0, true, "[UIParser] AX returned 0 elements, falling back to VLM"},
      {"null", "null", 0, true, "[UIParser] AX returned 0 elements, falling back to VLM"},
      {"status", std::nullopt, 3, true,
       "[UIParser] AX detection failed, falling back to VLM: pelko_ax_focused_app failed: "
       "error code 3"},
      {"unreadable", "[{\"x1\": 1.5}]", 0, true, "[UIParser] AX detection failed, falling back"},
      {"no bridge", "[{\"role\":\"button\"}]", 0, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge(c.json, c.status);
    ModelSays(kTwo);
    base::LogCapture log;
    // Requests pile up on the one service across cases, so each case counts only the request it
    // adds.
    const size_t before = svc_.Requests().size();
    auto elements = Parser(true, c.withBridge)->DetectElements({}, screenshot_);
    ASSERT_TRUE(elements) << elements.error().Text();
    ASSERT_EQ(elements->size(), 2u);
    // The record checked is the one that relies on the defaults.
    EXPECT_EQ((*elements)[1], (UIElement{1, "text_field", "Query", -5, 0, 7000, 9, 0.8, true}));
    EXPECT_EQ(svc_.Requests().size(), before + 1);
    if (c.log) {
      EXPECT_TRUE(log.Contains(c.log)) << ::testing::PrintToString(log.Lines());
    } else {
      EXPECT_FALSE(log.Contains("[UIParser] AX"));
    }
    EXPECT_TRUE(log.Contains("[UIParser] [VLM] Detected 2 elements"));
  }
}

TEST_F(ParserTest, TheModelRequestCarriesThePromptAndTheScaledScreenshot) {
  Bridge("[]");
  ModelSays(R"([{"type":"button","x1":100,"y1":50,"x2":201,"y2":80}])");
  // The scaler brings this 2048 × 1024 screenshot to 1024 × 512 (checked below), so every
  // coordinate the model returns is doubled: 100, 50, 201, 80 become 200, 100, 402, 160.
  const auto big = testing::Screenshot(2048, 1024);
  auto elements = Parser()->DetectElements({}, big);
  ASSERT_TRUE(elements) << elements.error().Text();
  // The model answered for the 1024 × 512 copy; the boxes come back in the screenshot's
  // pixels.
  EXPECT_EQ((*elements)[0], (UIElement{0, "button", "", 200, 100, 402, 160, 0.8, true}));
  const auto body = LastBody();
  EXPECT_EQ(body["model"], "vision-test");  // the provider's own: the parser names none
  EXPECT_EQ(body["max_tokens"], 2048);
  EXPECT_EQ(body["temperature"], 0.2);
  EXPECT_FALSE(body.contains("top_p") || body.contains("stop") || body.contains("stream"));
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  const auto& parts = body["messages"][0]["content"];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]["type"], "text");
  const std::string prompt = parts[0]["text"];
  // The exact length pins the whole prompt, and the start and end checks show where a change
  // lands.
  EXPECT_EQ(prompt.size(), 349u);
  EXPECT_TRUE(prompt.starts_with("Analyze this screenshot and identify ALL interactive UI"));
  EXPECT_TRUE(prompt.ends_with(
      "\n\nReturn a JSON array:\n[{\"type\": \"button\", \"label\": \"Search\", \"x1\": 100, "
      "\"y1\": 50, \"x2\": 200, \"y2\": 80}, ...]"));
  EXPECT_EQ(parts[1]["type"], "image_url");
  // The image part carries no detail level.
  EXPECT_FALSE(parts[1]["image_url"].contains("detail"));
  auto sent = imaging::decodeJPEG(LastImage());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Width, 1024);
  EXPECT_EQ(sent->Height, 512);

  // A screenshot the scaler cannot read goes as it is.
  const std::vector<uint8_t> junk = {'j', 'u', 'n', 'k'};
  base::LogCapture log;
  // Bytes the scaler cannot read are sent unchanged, and the reply's coordinates come back
  // unscaled, so X2 stays 201.
  elements = Parser()->DetectElements({}, junk);
  ASSERT_TRUE(elements);
  EXPECT_EQ((*elements)[0].X2, 201);
  EXPECT_EQ(LastImage(), junk);
  EXPECT_TRUE(log.Contains("[UIParser] Scale for VLM failed, using original: "));
}

TEST_F(ParserTest, ModelRepliesThatAreRead) {
  // The parser takes the JSON out of a json fence or out of the prose around an array, then fills
  // gaps: missing coordinates are 0, a missing or zero confidence is 0.8, a null record or an
  // unknown name becomes "unknown", and interactable is true when absent or null; coordinates up
  // to INT64_MAX are kept.
  struct Case {
    const char* name;
    std::string reply;
    std::vector<UIElement> want;
  } cases[] = {
      {"fenced",
       "Here you go:\n```json\n[{\"type\":\"link\",\"label\":\"Home\"}]\n```\nDone.",
       {{0, "link", "Home", 0, 0, 0, 0, 0.8, true}}},
      {"prose around",
       "I found these: [{\"type\":\"tab\",\"x1\":3}] and nothing else.",
       {{0, "tab", "", 3, 0, 0, 0, 0.8, true}}},
      {"empty list", "[]", {}},
      {"record defaults",
       R"([{"type":"Button","confidence":0,"interactable":false},
           {"type":"checkbox","confidence":0.25,"interactable":null},
           null])",
       {{0, "unknown", "", 0, 0, 0, 0, 0.8, false},
        {1, "checkbox", "", 0, 0, 0, 0, 0.25, true},
        {2, "unknown", "", 0, 0, 0, 0, 0.8, true}}},
      {"boxes off the screen",
       R"([{"type":"icon","x1":-99999,"y1":-1,"x2":9223372036854775807,"y2":123456789}])",
       {{0, "icon", "", -99999, -1, INT64_MAX, 123456789, 0.8, true}}},
  };
  // The bridge finds nothing, so every case reaches the model.
  Bridge("[]");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelSays(c.reply);
    auto elements = Parser()->DetectElements({}, screenshot_);
    ASSERT_TRUE(elements) << elements.error().Text();
    EXPECT_EQ(*elements, c.want);
  }
}

TEST_F(ParserTest, ModelRepliesThatAreNotAnElementList) {
  // The raw reply in the error is cut at 300 characters, not bytes.
  const std::string longJunk = std::string(299, 'x') + "é" + std::string(50, 'y');
  // Each reply gives an error rather than an empty list: coordinates must be whole numbers and not
  // strings, the top level an array and labels strings; the error quotes the raw reply.
  struct Case {
    const char* name;
    std::string reply;
    std::string rawInError;
  } cases[] = {
      {"prose", "I cannot see any buttons.", "I cannot see any buttons."},
      {"fractional coordinate", R"([{"type":"button","x1":100.5}])",
       R"([{"type":"button","x1":100.5}])"},
      {"quoted coordinate", R"([{"x2":"7"}])", R"([{"x2":"7"}])"},
      {"object", R"({"type":"button"})", R"({"type":"button"})"},
      {"label not text", R"([{"label":5}])", R"([{"label":5}])"},
      {"long", longJunk, std::string(299, 'x') + "é"},
  };
  Bridge("[]");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelSays(c.reply);
    auto elements = Parser()->DetectElements({}, screenshot_);
    ASSERT_FALSE(elements);
    const std::string& text = elements.error().Text();
    EXPECT_TRUE(text.starts_with("parse element JSON: ")) << text;
    // In the long case the cut falls just after the two-byte é and keeps it whole, where a
    // 300-byte cut would have split it.
    EXPECT_TRUE(text.ends_with(" (raw: " + c.rawInError + ")")) << text;
  }
}

TEST_F(ParserTest, ModelCallFailures) {
  // The bridge fails with status 1 throughout, so every call falls back to the model.
  Bridge(std::nullopt, 1);
  // No provider: refused before anything is sent.
  auto none = Parser(false)->DetectElements({}, screenshot_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "detect elements VLM call: VLM not configured");
  EXPECT_TRUE(svc_.Requests().empty());

  // A 200 reply with no choices is an error, not an empty list.
  svc_.SetHandler(testsupport::ReplyWith(200, R"({"id":"x","choices":[]})"));
  auto empty = Parser()->DetectElements({}, screenshot_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "detect elements VLM call: empty VLM response");

  // The service's error message reaches the returned text under the same prefix.
  svc_.SetHandler(testsupport::ReplyWith(500, R"({"error":{"message":"overloaded"}})"));
  auto refused = Parser()->DetectElements({}, screenshot_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("detect elements VLM call: "));
  EXPECT_NE(refused.error().Text().find("overloaded"), std::string::npos) << refused.error().Text();
}

TEST_F(ParserTest, AStalledModelEndsWithTheCallersDeadline) {
  Bridge("[]");
  // The handler never answers, so only the 300 ms context ends the call, and the deadline kind
  // survives the added prefix.
  svc_.SetHandler([](testsupport::Exchange& ex) { ex.Stall(); });
  auto ctx = base::Context::Background().WithTimeout(300ms);
  auto elements = Parser()->DetectElements(ctx, screenshot_);
  ASSERT_FALSE(elements);
  EXPECT_TRUE(elements.error().IsDeadlineExceeded()) << elements.error().Text();
  EXPECT_TRUE(elements.error().Text().starts_with("detect elements VLM call: "));
}

TEST_F(ParserTest, CallVLMWithImageGivesTextOrTheContentAsJSON) {
  struct Case {
    std::string content;  // the message's "content" as JSON
    std::string want;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"([{"type":"text","text":"a<b"}])", R"([{"type":"text","text":"a\u003cb"}])"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    svc_.SetHandler(testsupport::ReplyWith(
        200,
        R"({"choices":[{"index":0,"message":{"role":"assistant","content":)" + c.content + "}}]}"));
    auto reply = Parser()->callVLMWithImage({}, screenshot_, "hi");
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(*reply, c.want);
  }
}

TEST(StripMarkdownFencesTest, Cases) {
  // The cases show trimming, taking the text after the first fence up to the next one or to the
  // end, dropping a "json" tag only in lowercase, and, with a lone fence, keeping what follows it.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  [1]\n", "[1]"},
      {"```json\n[1]\n```", "[1]"},
      {"say ```json [1] ``` more ```json [2]```", "[1]"},
      {"```\n{\"id\": 2}\n```", "{\"id\": 2}"},
      {"```js\n[1]\n```", "js\n[1]"},
      {"```JSON\n{}\n```", "JSON\n{}"},
      {"```json\n[1, 2", "[1, 2"},  // no closing fence: to the end
      {"text ``` only", "only"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripMarkdownFences(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace agent
