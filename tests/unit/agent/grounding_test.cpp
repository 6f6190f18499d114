#include <gtest/gtest.h>

#include "agent/som.h"
#include "agent/ui_parser.h"
#include "base/log.h"
#include "parser_fixture.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::ParserTest;

constexpr const char* kThreeAX =
    R"([{"role":"button","label":"Send","x1":4,"y1":20,"x2":30,"y2":34,"interactable":true},
        {"role":"text_field","label":"To","x1":2,"y1":2,"x2":60,"y2":12,"interactable":true},
        {"role":"link","label":"Help","x1":40,"y1":36,"x2":62,"y2":46}])";

TEST_F(ParserTest, GroundingAsksAboutTheMarkedScreenshotAndReturnsTheChosenElement) {
  Bridge(kThreeAX);
  ModelSays("```json\n{\"id\": 2, \"confidence\": 0.8}\n```");
  base::LogCapture log;
  auto hit = Parser()->GroundWithSoM({}, screenshot_, "the help link");
  ASSERT_TRUE(hit) << hit.error().Text();
  ASSERT_TRUE(*hit);
  // The element as detected: its own confidence, not the answer's.
  EXPECT_EQ(**hit, (UIElement{2, "link", "Help", 40, 36, 62, 46, 1.0, false}));
  EXPECT_TRUE(log.Contains("[UIParser] SoM grounding matched: [2] link 'Help'"))
      << ::testing::PrintToString(log.Lines());

  // One request only (detection came from accessibility), about the marked image.
  ASSERT_EQ(svc_.Requests().size(), 1u);
  const std::string prompt = LastBody()["messages"][0]["content"][0]["text"];
  EXPECT_EQ(prompt,
            "This screenshot has numbered labels [0], [1], [2], etc. on UI elements.\n"
            "Which numbered element best matches this description: the help link\n"
            "\n"
            "Respond with ONLY a JSON object: {\"id\": 3, \"confidence\": 0.9}");
  auto sent = imaging::decodeJPEG(LastImage());
  ASSERT_TRUE(sent);
  auto original = imaging::decodeJPEG(screenshot_);
  ASSERT_EQ(sent->Width, original->Width);
  ASSERT_EQ(sent->Height, original->Height);
  // The field's badge (drawn after the button's, which it covers, at the top edge from
  // (2, 0) to (34, 16)) in its colour where the screenshot was light grey.
  const uint8_t* p = sent->Pixels.get() + (14 * sent->Width + 26) * 4;
  const RGBA badge = parseSoMColor(1);
  EXPECT_NEAR(p[2], badge.R, 40);
  EXPECT_NEAR(p[1], badge.G, 40);
  EXPECT_NEAR(p[0], badge.B, 40);
}

TEST_F(ParserTest, GroundingAnswersThatChooseNothing) {
  struct Case {
    const char* reply;
    const char* log;
  } cases[] = {
      {R"({"confidence": 0.5})", "[UIParser] SoM grounding found no match for: the send button"},
      {R"({"id": null})", "[UIParser] SoM grounding found no match for: the send button"},
      {"null", "[UIParser] SoM grounding found no match for: the send button"},
      {R"({"id": 3})", "[UIParser] SoM grounding found no match for: the send button"},
      {R"({"id": -1})", "[UIParser] SoM grounding found no match for: the send button"},
      {R"(The answer is {"id": 0})", "[UIParser] SoM response parse failed: "},
      {R"({"id": 0.5})", "[UIParser] SoM response parse failed: "},
      {R"({"id": "0"})", "[UIParser] SoM response parse failed: "},
      {R"({"id": 0, "confidence": "high"})", "[UIParser] SoM response parse failed: "},
      {R"([0])", "[UIParser] SoM response parse failed: "},
  };
  Bridge(kThreeAX);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    ModelSays(c.reply);
    base::LogCapture log;
    auto hit = Parser()->GroundWithSoM({}, screenshot_, "the send button");
    ASSERT_TRUE(hit) << hit.error().Text();
    EXPECT_FALSE(*hit);
    EXPECT_TRUE(log.Contains(c.log)) << ::testing::PrintToString(log.Lines());
  }
  // A description that would break the line is quoted.
  ModelSays(R"({"id": 7})");
  base::LogCapture log;
  ASSERT_TRUE(Parser()->GroundWithSoM({}, screenshot_, "the send\nbutton"));
  EXPECT_TRUE(log.Contains(R"([UIParser] SoM grounding found no match for: "the send\nbutton")"))
      << ::testing::PrintToString(log.Lines());
}

TEST_F(ParserTest, GroundingThroughTheModelPathWithBoxesOffTheScreen) {
  // Detection by the model, whose boxes run far past the 64 × 48 screenshot; the drawing
  // stops at the edges and the second call chooses among them.
  Bridge("[]");
  int calls = 0;
  svc_.SetHandler([&calls](testsupport::Exchange& ex) {
    ex.Reply(200, testsupport::OpenAIChatBody(
                      ++calls == 1 ? R"([{"type":"button","label":"Far","x1":-500000,"y1":-20,
                                          "x2":9000000000,"y2":40},
                                         {"type":"icon","label":"Gone","x1":100000,"y1":100000,
                                          "x2":100010,"y2":100010}])"
                                   : R"({"id": 1})"));
  });
  auto hit = Parser()->GroundWithSoM({}, screenshot_, "the gone icon");
  ASSERT_TRUE(hit) << hit.error().Text();
  ASSERT_TRUE(*hit);
  EXPECT_EQ((*hit)->Label, "Gone");
  EXPECT_EQ((*hit)->Confidence, 0.8);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(imaging::decodeJPEG(LastImage()));
}

TEST_F(ParserTest, GroundingFailures) {
  // Nothing detected: no grounding question.
  Bridge("[]");
  ModelSays("[]");
  {
    base::LogCapture log;
    auto hit = Parser()->GroundWithSoM({}, screenshot_, "x");
    ASSERT_TRUE(hit);
    EXPECT_FALSE(*hit);
    EXPECT_TRUE(log.Contains("[UIParser] No elements detected for SoM grounding"));
    EXPECT_EQ(svc_.Requests().size(), 1u);
  }
  // Detection fails: its error unchanged.
  Bridge(std::nullopt, 2);
  auto undetected = Parser(false)->GroundWithSoM({}, screenshot_, "x");
  ASSERT_FALSE(undetected);
  EXPECT_EQ(undetected.error().Text(), "detect elements VLM call: VLM not configured");

  // Elements from accessibility, but no model to ask.
  Bridge(kThreeAX);
  auto unasked = Parser(false)->GroundWithSoM({}, screenshot_, "x");
  ASSERT_FALSE(unasked);
  EXPECT_EQ(unasked.error().Text(), "SoM VLM call: VLM not configured");

  // A screenshot that is no JPEG cannot be marked.
  const std::vector<uint8_t> junk = {'j', 'u', 'n', 'k'};
  auto unmarked = Parser()->GroundWithSoM({}, junk, "x");
  ASSERT_FALSE(unmarked);
  EXPECT_TRUE(unmarked.error().Text().starts_with("annotate SoM: decode screenshot: "))
      << unmarked.error().Text();

  // A stalled model under the caller's deadline.
  svc_.SetHandler([](testsupport::Exchange& ex) { ex.Stall(); });
  auto stalled =
      Parser()->GroundWithSoM(base::Context::Background().WithTimeout(300ms), screenshot_, "x");
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().IsDeadlineExceeded()) << stalled.error().Text();
  EXPECT_TRUE(stalled.error().Text().starts_with("SoM VLM call: "));
}

}  // namespace
}  // namespace agent
