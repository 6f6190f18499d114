/*
 * Asks a vision model what happened across a series of screenshots: buildAnalysisPrompt packs
 * every frame, labelled with its number and time, into one user message between an intro and the
 * question; AnalyzeSequence sends it; and parseAnalysisResponse decodes the JSON answer into a
 * TemporalAnalysis. Failures never surface as errors; they come back as an analysis whose Summary
 * explains them, with RawResponse holding the model's text or the error. ToJSON writes an analysis
 * back out, leaving out empty optional parts.
 */
#include "analysis/temporal_analyzer.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/code_fence.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/log.h"
#include "base/text.h"
#include "imaging/scaler.h"
#include "vlm/chat_json.h"
#include "vlm/provider.h"

namespace analysis {
namespace {

using Json = nlohmann::ordered_json;
namespace fields = base::json;

// Filled by buildAnalysisPrompt with the frame count and the span rounded to one decimal, for
// example "Time span: 12.5 seconds".
constexpr std::string_view kSystemText =
    "You are an expert visual analyst for a desktop monitoring system. You are shown a "
    "sequence of screenshots captured over time. Analyze the visual changes between frames to "
    "answer questions about what happened and why.\n"
    "\n"
    "Total frames: {}\n"
    "Time span: {:.1f} seconds\n";

// The doubled braces print as single ones after fmt::format, which fills only the question; the
// layout shown is the shape DecodeAnswer reads.
constexpr std::string_view kResponseFormat =
    "\n"
    "\n"
    "Question: {}\n"
    "\n"
    "Respond in JSON format:\n"
    "{{\n"
    "  \"summary\": \"brief summary of findings\",\n"
    "  \"events\": [\n"
    "    {{\"timestamp\": float, \"frame_no\": int, \"event_type\": \"change|error|action|idle\", "
    "\"description\": \"...\", \"severity\": \"info|warning|error|critical\"}}\n"
    "  ],\n"
    "  \"root_cause\": \"analysis of why this happened (or null)\",\n"
    "  \"recommendation\": \"suggested action (or null)\",\n"
    "  \"confidence\": float (0-1)\n"
    "}}";

base::Result<TimelineEvent> DecodeEvent(const Json& v) {
  constexpr std::string_view kWhere = "analysisEvent";
  TimelineEvent e;
  auto isRecord = fields::IsRecord(v, kWhere, "", "analysis.analysisEvent");
  if (!isRecord) return base::Fail(isRecord.error());
  // A null event becomes a default event rather than an error, so the list keeps its positions.
  if (!*isRecord) return e;
  std::optional<double> timestamp;
  PELKO_RETURN_IF_ERROR(fields::ReadFloat(v, "timestamp", timestamp, kWhere));
  // A missing timestamp reads as 0.
  e.Timestamp = timestamp.value_or(0);
  PELKO_RETURN_IF_ERROR(fields::ReadInt(v, "frame_no", e.FrameNo, kWhere));
  PELKO_RETURN_IF_ERROR(fields::ReadString(v, "event_type", e.EventType, kWhere));
  PELKO_RETURN_IF_ERROR(fields::ReadString(v, "description", e.Description, kWhere));
  PELKO_RETURN_IF_ERROR(fields::ReadString(v, "severity", e.Severity, kWhere));
  return e;
}

// The answer as a record; null gives an empty one.
base::Result<TemporalAnalysis> DecodeAnswer(std::string_view text) {
  constexpr std::string_view kWhere = "analysisResponse";
  auto value = fields::Parse(text);
  if (!value) return base::Fail(value.error());
  TemporalAnalysis a;
  auto isRecord = fields::IsRecord(*value, kWhere, "", "analysis.analysisResponse");
  if (!isRecord) return base::Fail(isRecord.error());
  // A null answer yields an analysis with every field empty and confidence 0.
  if (!*isRecord) return a;
  PELKO_RETURN_IF_ERROR(fields::ReadString(*value, "summary", a.Summary, kWhere));
  if (const Json* events = fields::Member(*value, "events")) {
    // When present, "events" must be an array; one undecodable event fails the whole answer, which
    // then falls back to the raw text.
    if (!events->is_array())
      return base::Fail(fields::Mismatch(*events, kWhere, "events", "[]analysis.analysisEvent"));
    for (const Json& item : *events) {
      auto e = DecodeEvent(item);
      if (!e) return base::Fail(e.error());
      a.Events.push_back(std::move(*e));
    }
  }
  PELKO_RETURN_IF_ERROR(fields::ReadString(*value, "root_cause", a.RootCause, kWhere));
  PELKO_RETURN_IF_ERROR(fields::ReadString(*value, "recommendation", a.Recommendation, kWhere));
  std::optional<double> confidence;
  PELKO_RETURN_IF_ERROR(fields::ReadFloat(*value, "confidence", confidence, kWhere));
  a.Confidence = confidence.value_or(0);
  return a;
}

}  // namespace

// Summary and confidence are always written; events, root_cause, recommendation and raw_response
// only when non-empty, and ordered_json keeps this key order.
Json ToJSON(const TemporalAnalysis& a) {
  Json j;
  j["summary"] = a.Summary;
  if (!a.Events.empty()) {
    Json events = Json::array();
    for (const TimelineEvent& e : a.Events) {
      Json ej;
      ej["timestamp"] = e.Timestamp;
      ej["frame_no"] = e.FrameNo;
      ej["event_type"] = e.EventType;
      ej["description"] = e.Description;
      ej["severity"] = e.Severity;
      if (e.RelatedRegion) {
        const BBox& b = *e.RelatedRegion;
        ej["related_region"] = Json{{"x1", b.X1}, {"y1", b.Y1}, {"x2", b.X2}, {"y2", b.Y2}};
      }
      events.push_back(std::move(ej));
    }
    j["events"] = std::move(events);
  }
  if (!a.RootCause.empty()) j["root_cause"] = a.RootCause;
  if (!a.Recommendation.empty()) j["recommendation"] = a.Recommendation;
  j["confidence"] = a.Confidence;
  if (!a.RawResponse.empty()) j["raw_response"] = a.RawResponse;
  return j;
}

std::string stripJSONFences(std::string_view text) { return base::StripCodeFence(text); }

TemporalAnalyzer::TemporalAnalyzer(std::shared_ptr<vlm::Provider> provider, std::string model,
                                   const imaging::Scaler* scaler)
    : provider_(std::move(provider)), model_(std::move(model)), scaler_(scaler) {}

std::unique_ptr<TemporalAnalyzer> NewTemporalAnalyzer(std::shared_ptr<vlm::Provider> provider,
                                                      std::string model,
                                                      const imaging::Scaler* scaler) {
  return std::make_unique<TemporalAnalyzer>(std::move(provider), std::move(model), scaler);
}

TemporalAnalysis TemporalAnalyzer::AnalyzeSequence(const base::Context& ctx,
                                                   const std::vector<FrameInput>& frames,
                                                   std::string_view query,
                                                   std::string_view extraContext) const {
  // No frames means no request at all.
  if (frames.empty()) return {.Summary = "No frames provided"};
  // The provider must be set, since it is called directly here.
  auto resp = provider_->ChatCompletion(ctx, buildAnalysisPrompt(frames, query, extraContext));
  if (!resp) {
    const std::string& err = resp.error().Text();
    base::Logf("[TemporalAnalyzer] VLM call failed: {}", base::LogValue(err));
    // The error text goes into both Summary and RawResponse, so callers see it without checking an
    // error channel.
    return {.Summary = "Analysis failed: " + err, .RawResponse = err};
  }
  // Checked here because parseAnalysisResponse reads the first choice without looking.
  if (resp->Choices.empty()) return {.Summary = "Empty VLM response"};
  return parseAnalysisResponse(*resp);
}

vlm::ChatRequest TemporalAnalyzer::buildAnalysisPrompt(const std::vector<FrameInput>& frames,
                                                       std::string_view query,
                                                       std::string_view extraContext) const {
  // The span assumes frames are in time order: frames at 2.0 s and 14.5 s give 12.5, and a single
  // frame gives 0.
  const double span = frames.size() < 2 ? 0 : frames.back().Timestamp - frames.front().Timestamp;
  std::string intro = fmt::format(kSystemText, frames.size(), span);
  if (!extraContext.empty()) intro += fmt::format("Context: {}\n", extraContext);

  std::vector<vlm::ContentPart> parts;
  // One intro part, a label and an image for each frame, and the closing question: 2n + 2 parts.
  parts.reserve(frames.size() * 2 + 2);
  parts.push_back(vlm::TextPart(std::move(intro)));
  for (const FrameInput& f : frames) {
    parts.push_back(
        vlm::TextPart(fmt::format("\n--- Frame #{} (t={:.1f}s) ---", f.FrameNo, f.Timestamp)));
    std::optional<std::vector<uint8_t>> scaled;
    if (scaler_)
      if (auto s = scaler_->ScaleJPEG(f.JPEG)) scaled = std::move(*s);
    parts.push_back(vlm::ImagePart(vlm::JPEGDataURL(scaled ? *scaled : f.JPEG)));
  }
  parts.push_back(vlm::TextPart(fmt::format(kResponseFormat, query)));

  vlm::ChatRequest req;
  // Unlike UIParser, this request names the configured model.
  req.Model = model_;
  req.MaxTokens = 2048;
  req.Temperature = 0.2;
  req.Messages.push_back({"user", std::move(parts)});
  return req;
}

TemporalAnalysis TemporalAnalyzer::parseAnalysisResponse(const vlm::ChatResponse& resp) const {
  const vlm::MessageContent& content = resp.Choices.front().Message.Content;
  // Non-text content is dumped as JSON, so there is always raw text to decode and keep.
  const std::string raw = content.Text() ? *content.Text() : base::json::Dump(vlm::ToJSON(content));
  auto decoded = DecodeAnswer(stripJSONFences(raw));
  if (!decoded) {
    base::Logf("[TemporalAnalyzer] JSON parse failed: {} (raw: {})", decoded.error().Text(),
               base::LogValue(base::FirstRunes(raw, 300)));
    // An answer that is not the expected JSON is kept whole as the summary, so free-text replies
    // still reach the caller.
    return {.Summary = raw, .RawResponse = raw};
  }
  decoded->RawResponse = raw;
  base::Logf("[TemporalAnalyzer] Analysis complete: {} events, confidence={:.2f}",
             decoded->Events.size(), decoded->Confidence);
  return std::move(*decoded);
}

}  // namespace analysis
