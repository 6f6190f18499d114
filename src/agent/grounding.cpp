// Set-of-Mark grounding: the marked screenshot and the question that maps a description
// to one detected element.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "agent/som.h"
#include "agent/ui_parser.h"
#include "base/json_fields.h"
#include "base/log.h"
#include "base/text.h"
#include "imaging/jpeg.h"
#include "imaging/scaler.h"

namespace agent {
namespace {

namespace fields = base::json;

// JPEG quality of the annotated copy sent to the model; the header promises 80 to callers of
// AnnotateSoM.
constexpr int kAnnotatedQuality = 80;

// A fmt format string: the single {} takes the caller's description, and the doubled braces print
// as the literal object the model is asked to copy.
constexpr std::string_view kGroundingPrompt =
    "This screenshot has numbered labels [0], [1], [2], etc. on UI elements.\n"
    "Which numbered element best matches this description: {}\n"
    "\n"
    R"(Respond with ONLY a JSON object: {{"id": 3, "confidence": 0.9}})";

// The model's choice: an element id, or none.
base::Result<std::optional<int64_t>> DecodeChoice(std::string_view text) {
  auto value = fields::Parse(text);
  if (!value) return base::Fail(value.error());
  constexpr std::string_view kWhere = "somResponse";
  auto isRecord = fields::IsRecord(*value, kWhere, "", "agent.somResponse");
  if (!isRecord) return base::Fail(isRecord.error());
  // A JSON null answer means the model picked nothing, so it yields an empty choice rather than an
  // error.
  if (!*isRecord) return std::optional<int64_t>{};
  std::optional<double> confidence;  // read so that a wrong type is caught, not used
  PELKO_RETURN_IF_ERROR(fields::ReadFloat(*value, "confidence", confidence, kWhere));
  // A record without "id" is also no choice; an "id" that ReadInt cannot read is passed back as an
  // error.
  if (!fields::Member(*value, "id")) return std::optional<int64_t>{};
  int64_t id = 0;
  PELKO_RETURN_IF_ERROR(fields::ReadInt(*value, "id", id, kWhere));
  return std::optional<int64_t>{id};
}

}  // namespace

// Decodes, draws and re-encodes, so the boxes in `elements` must already be in the screenshot's
// pixels; detectElementsVLM moves model boxes there before they reach this point.
base::Result<std::vector<uint8_t>> UIParser::AnnotateSoM(std::span<const uint8_t> screenshotJPEG,
                                                         std::span<const UIElement> elements) {
  auto raster = imaging::decodeJPEG(screenshotJPEG);
  if (!raster) return base::Fail(base::Wrap("decode screenshot: ", raster.error()));
  drawSoMMarks(*raster, elements);
  auto jpeg = imaging::encodeJPEG(raster->View(), kAnnotatedQuality);
  if (!jpeg) return base::Fail(base::Wrap("encode annotated image: ", jpeg.error()));
  return jpeg;
}

base::Result<std::optional<UIElement>> UIParser::GroundWithSoM(
    const base::Context& ctx, std::span<const uint8_t> screenshotJPEG,
    std::string_view prompt) const {
  // Detection may take the accessibility path or spend one model call; the question below is the
  // second call, hence at most two.
  auto elements = DetectElements(ctx, screenshotJPEG);
  if (!elements) return base::Fail(elements.error());
  if (elements->empty()) {
    base::LogLine("[UIParser] No elements detected for SoM grounding");
    return std::optional<UIElement>{};
  }

  auto annotated = AnnotateSoM(screenshotJPEG, *elements);
  if (!annotated) return base::Fail(base::Wrap("annotate SoM: ", annotated.error()));
  std::vector<uint8_t> image = std::move(*annotated);
  // Scaling only changes what the model sees; its answer is an id, not a coordinate, so unlike
  // detection nothing is mapped back and the unscaled image is a working fallback.
  if (auto scaled = scaler_.ScaleJPEG(image)) {
    image = std::move(*scaled);
  } else {
    base::Logf("[UIParser] Scale annotated image failed, using original: {}",
               scaled.error().Text());
  }

  auto reply = callVLMWithImage(ctx, image, fmt::format(kGroundingPrompt, prompt));
  if (!reply) return base::Fail(base::Wrap("SoM VLM call: ", reply.error()));

  // No bracket cut here: prose around the object makes the answer unreadable.
  auto choice = DecodeChoice(stripMarkdownFences(*reply));
  // An unreadable answer is logged and reported as no match, not as an error, so the caller
  // handles it the same way as when the model picked nothing.
  if (!choice) {
    base::Logf("[UIParser] SoM response parse failed: {}", choice.error().Text());
    return std::optional<UIElement>{};
  }
  if (*choice) {
    for (const UIElement& e : *elements) {
      // The first element in list order with the chosen id wins; an id not in the list falls
      // through to no match.
      if (e.ID != **choice) continue;
      base::Logf("[UIParser] SoM grounding matched: [{}] {} '{}'", e.ID, e.Type,
                 base::LogValue(e.Label));
      return std::optional<UIElement>{e};
    }
  }
  base::Logf("[UIParser] SoM grounding found no match for: {}", base::LogValue(prompt));
  return std::optional<UIElement>{};
}

}  // namespace agent
