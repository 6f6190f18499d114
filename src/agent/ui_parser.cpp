/*
 * Finds UI elements for the agent: DetectElements asks the accessibility bridge first and, when
 * that fails or finds nothing, detectElementsVLM scales the screenshot, sends it with a fixed
 * prompt through callVLMWithImage, cuts the JSON array out of the reply, decodes each record and
 * maps the boxes back to screenshot pixels. Every model call, the grounding question included,
 * goes through callVLMWithImage. The parser only reads its three references; the scaler is held by
 * reference and must outlive the parser.
 */
#include "agent/ui_parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/code_fence.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/log.h"
#include "base/text.h"
#include "imaging/jpeg.h"
#include "imaging/scaler.h"
#include "vlm/chat.h"
#include "vlm/chat_json.h"
#include "vlm/provider.h"

namespace agent {
namespace {

using Json = nlohmann::ordered_json;
namespace fields = base::json;

// The example array shows the fields DecodeModelElement reads: "type", "label" and four integer
// corners, with confidence and interactable optional.
constexpr std::string_view kDetectionPrompt =
    "Analyze this screenshot and identify ALL interactive UI elements. For each element, "
    "provide: type (button, text_field, checkbox, link, menu_item, tab, dropdown, icon, etc.), "
    "label (visible text or description), and approximate bounding box.\n"
    "\n"
    "Return a JSON array:\n"
    R"([{"type": "button", "label": "Search", "x1": 100, "y1": 50, "x2": 200, "y2": 80}, ...])";

// The text between the first "[" and the last "]", when both exist in that order.
std::string_view BracketCut(std::string_view s) {
  const size_t open = s.find('[');
  const size_t close = s.rfind(']');
  // With no pair in that order the text is returned whole, so the JSON parser reports the real
  // problem; for example, "Found: [{...}] done" becomes "[{...}]".
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return s;
  return s.substr(open, close - open + 1);
}

// One element record of the model's answer; null reads as a record with nothing set.
base::Result<UIElement> DecodeModelElement(const Json& record, int64_t index) {
  constexpr std::string_view kWhere = "vlmElement";
  UIElement e;
  // The id is the record's position in the answer, starting at 0, which is also the number drawn
  // on its Set-of-Mark badge.
  e.ID = index;
  std::string type;
  std::optional<double> confidence;
  std::optional<bool> interactable;
  PELKO_RETURN_IF_ERROR(fields::IsRecord(record, kWhere, "", "agent.vlmElement"));
  // A null record skips all reads and becomes an "unknown" element with a zero box, confidence 0.8
  // and interactable true.
  if (record.is_object()) {
    PELKO_RETURN_IF_ERROR(fields::ReadString(record, "type", type, kWhere));
    PELKO_RETURN_IF_ERROR(fields::ReadString(record, "label", e.Label, kWhere));
    PELKO_RETURN_IF_ERROR(fields::ReadInt(record, "x1", e.X1, kWhere));
    PELKO_RETURN_IF_ERROR(fields::ReadInt(record, "y1", e.Y1, kWhere));
    PELKO_RETURN_IF_ERROR(fields::ReadInt(record, "x2", e.X2, kWhere));
    PELKO_RETURN_IF_ERROR(fields::ReadInt(record, "y2", e.Y2, kWhere));
    PELKO_RETURN_IF_ERROR(fields::ReadFloat(record, "confidence", confidence, kWhere));
    if (const Json* v = fields::Member(record, "interactable")) {
      if (!v->is_boolean()) return base::Fail(fields::Mismatch(*v, kWhere, "interactable", "bool"));
      interactable = v->get<bool>();
    }
  }
  e.Type = ParseElementType(type);
  // A missing or zero confidence becomes 0.8; any other value is kept, so 0.35 stays 0.35.
  e.Confidence = confidence.value_or(0) != 0 ? *confidence : 0.8;
  e.Interactable = interactable.value_or(true);
  return e;
}

// A coordinate of the image the model saw, in the screenshot's pixels.
int64_t Rescale(int64_t v, int to, int from) {
  // Example: the model saw 1280 pixels across and the screenshot is 2560, so x = 101 becomes
  // round(101 × 2560 / 1280) = 202.
  const double scaled = std::round(double(v) * to / from);
  constexpr double kLimit = 9.2e18;  // inside int64_t, whatever the model wrote
  return static_cast<int64_t>(std::clamp(scaled, -kLimit, kLimit));
}

// Boxes read off the scaled copy, moved into the screenshot's pixel space, so that the
// marks land on the right spot and callers can act on the boxes; unchanged when either
// size cannot be read.
void ToScreenshotSpace(std::vector<UIElement>& elements, std::span<const uint8_t> screenshot,
                       std::span<const uint8_t> sent) {
  auto from = imaging::decodeJPEGSize(sent);
  auto to = imaging::decodeJPEGSize(screenshot);
  // Equal sizes mean the scaler changed nothing, and a size that cannot be read leaves the boxes
  // as the model gave them.
  if (!from || !to || *from == *to) return;
  for (UIElement& e : elements) {
    e.X1 = Rescale(e.X1, to->first, from->first);
    e.X2 = Rescale(e.X2, to->first, from->first);
    e.Y1 = Rescale(e.Y1, to->second, from->second);
    e.Y2 = Rescale(e.Y2, to->second, from->second);
  }
}

base::Result<std::vector<UIElement>> DecodeModelElements(std::string_view text) {
  auto value = fields::Parse(text);
  if (!value) return base::Fail(value.error());
  // A bare object or string is an error, while null gives an empty list, because iterating a null
  // JSON value visits nothing.
  if (!value->is_array() && !value->is_null())
    return base::Fail(fields::Mismatch(*value, "vlmElements", "", "[]agent.vlmElement"));
  std::vector<UIElement> elements;
  for (const Json& record : *value) {
    auto e = DecodeModelElement(record, static_cast<int64_t>(elements.size()));
    // One bad record fails the whole answer; no partial list is returned.
    if (!e) return base::Fail(e.error());
    elements.push_back(std::move(*e));
  }
  return elements;
}

}  // namespace

UIParser::UIParser(std::shared_ptr<vlm::Provider> vlmProvider, const imaging::Scaler& scaler,
                   std::shared_ptr<const CoreAccessibility> axClient)
    : vlmProvider_(std::move(vlmProvider)), scaler_(scaler), axClient_(std::move(axClient)) {}

std::unique_ptr<UIParser> NewUIParser(std::shared_ptr<vlm::Provider> vlmProvider,
                                      const imaging::Scaler& scaler,
                                      std::shared_ptr<const CoreAccessibility> axClient) {
  return std::make_unique<UIParser>(std::move(vlmProvider), scaler, std::move(axClient));
}

std::string stripMarkdownFences(std::string_view text) { return base::StripCodeFence(text); }

base::Result<std::vector<UIElement>> UIParser::DetectElements(
    const base::Context& ctx, std::span<const uint8_t> screenshotJPEG) const {
  // A null bridge skips straight to the model.
  if (axClient_) {
    auto elements = axClient_->FocusedAppElements();
    if (!elements) {
      base::Logf("[UIParser] AX detection failed, falling back to VLM: {}",
                 elements.error().Text());
    } else if (elements->empty()) {
      base::LogLine("[UIParser] AX returned 0 elements, falling back to VLM");
    } else {
      base::Logf("[UIParser] [AX] Detected {} elements (zero-latency)", elements->size());
      // Accessibility boxes are returned as the core reported them, with no scaling.
      return elements;
    }
  }
  return detectElementsVLM(ctx, screenshotJPEG);
}

base::Result<std::vector<UIElement>> UIParser::detectElementsVLM(
    const base::Context& ctx, std::span<const uint8_t> screenshotJPEG) const {
  std::vector<uint8_t> scaled;
  std::span<const uint8_t> image = screenshotJPEG;
  // When scaling fails, the original JPEG is sent and `scaled` stays empty, which later tells the
  // code not to rescale.
  if (auto s = scaler_.ScaleJPEG(screenshotJPEG)) {
    scaled = std::move(*s);
    image = scaled;
  } else {
    base::Logf("[UIParser] Scale for VLM failed, using original: {}", s.error().Text());
  }

  auto reply = callVLMWithImage(ctx, image, kDetectionPrompt);
  if (!reply) return base::Fail(base::Wrap("detect elements VLM call: ", reply.error()));

  const std::string stripped = stripMarkdownFences(*reply);
  auto elements = DecodeModelElements(BracketCut(stripped));
  if (!elements)
    return base::Fail(base::Errorf("parse element JSON: {} (raw: {})", elements.error().Text(),
                                   base::FirstRunes(*reply, 300)));
  // Rescaling compares the sizes decoded from both JPEGs, so the boxes match the screenshot that
  // AnnotateSoM draws on and that callers act on.
  if (!scaled.empty()) ToScreenshotSpace(*elements, screenshotJPEG, scaled);
  base::Logf("[UIParser] [VLM] Detected {} elements", elements->size());
  return elements;
}

base::Result<std::string> UIParser::callVLMWithImage(const base::Context& ctx,
                                                     std::span<const uint8_t> jpeg,
                                                     std::string_view prompt) const {
  if (!vlmProvider_) return base::Fail(base::Error("VLM not configured"));
  vlm::ChatRequest req;
  // A 2048-token cap and temperature 0.2 apply to both the detection and the grounding prompts.
  req.MaxTokens = 2048;
  req.Temperature = 0.2;
  req.Messages.push_back(
      {"user", std::vector<vlm::ContentPart>{vlm::TextPart(std::string(prompt)),
                                             vlm::ImagePart(vlm::JPEGDataURL(jpeg))}});
  auto resp = vlmProvider_->ChatCompletion(ctx, std::move(req));
  if (!resp) return base::Fail(resp.error());
  if (resp->Choices.empty()) return base::Fail(base::Error("empty VLM response"));
  const vlm::MessageContent& content = resp->Choices.front().Message.Content;
  // Non-text content is serialized to JSON rather than rejected, so the callers' parsers still get
  // a string to try.
  if (const std::string* text = content.Text()) return *text;
  return base::json::Dump(vlm::ToJSON(content));
}

}  // namespace agent
