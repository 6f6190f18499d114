#pragma once
// analysis::TemporalAnalyzer: asks a vision model "what happened and why" about a sequence
// of screenshots taken over time, all frames in one request, and turns its JSON answer into
// an analysis record. It never fails: a missing frame list, a failed call or an unreadable
// answer becomes a record whose summary says what went wrong. Its fields never change
// after construction, so any number of calls may run at once.
//
//   auto analyzer = analysis::NewTemporalAnalyzer(provider, "gemini-1.5-pro", &scaler);
//   analysis::TemporalAnalysis a = analyzer->AnalyzeSequence(ctx, frames, "Why did it crash?", "");

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "vlm/chat.h"

namespace imaging {
class Scaler;
}
namespace vlm {
class Provider;
}

namespace analysis {

struct FrameInput {
  std::vector<uint8_t> JPEG{};
  double Timestamp = 0;  // seconds, on the caller's scale
  int64_t FrameNo = 0;
};

struct BBox {
  int64_t X1 = 0;
  int64_t Y1 = 0;
  int64_t X2 = 0;
  int64_t Y2 = 0;
  friend bool operator==(const BBox&, const BBox&) = default;
};

struct TimelineEvent {
  double Timestamp = 0;
  int64_t FrameNo = 0;
  std::string EventType{};  // as the model wrote it ("change", "error", "action", "idle")
  std::string Description{};
  std::string Severity{};               // as the model wrote it ("info" ... "critical")
  std::optional<BBox> RelatedRegion{};  // never set by the analyzer
  friend bool operator==(const TimelineEvent&, const TimelineEvent&) = default;
};

struct TemporalAnalysis {
  std::string Summary{};
  std::vector<TimelineEvent> Events{};
  std::string RootCause{};
  std::string Recommendation{};
  double Confidence = 0;
  std::string RawResponse{};  // the model's answer text, or the error of a failed call
};

// The record's JSON form: "summary", "events", "root_cause", "recommendation",
// "confidence", "raw_response", the empty ones among events, root cause, recommendation
// and raw response left out.
[[nodiscard]] nlohmann::ordered_json ToJSON(const TemporalAnalysis& analysis);

class TemporalAnalyzer {
 public:
  // `scaler` may be null: the frames then go to the model as they are.
  TemporalAnalyzer(std::shared_ptr<vlm::Provider> provider, std::string model,
                   const imaging::Scaler* scaler);

  // One model call bounded by `ctx` (the analyzer sets no deadline of its own).
  [[nodiscard]] TemporalAnalysis AnalyzeSequence(const base::Context& ctx,
                                                 const std::vector<FrameInput>& frames,
                                                 std::string_view query,
                                                 std::string_view extraContext) const;

  // The request: the system text, each frame captioned and scaled for the model, and the
  // answer format with the question.
  [[nodiscard]] vlm::ChatRequest buildAnalysisPrompt(const std::vector<FrameInput>& frames,
                                                     std::string_view query,
                                                     std::string_view extraContext) const;
  // The record read from an answer that has at least one choice.
  [[nodiscard]] TemporalAnalysis parseAnalysisResponse(const vlm::ChatResponse& resp) const;

 private:
  const std::shared_ptr<vlm::Provider> provider_;
  const std::string model_;
  const imaging::Scaler* const scaler_;
};

[[nodiscard]] std::unique_ptr<TemporalAnalyzer> NewTemporalAnalyzer(
    std::shared_ptr<vlm::Provider> provider, std::string model, const imaging::Scaler* scaler);

// A model answer without the Markdown code fence around it (base::StripCodeFence).
[[nodiscard]] std::string stripJSONFences(std::string_view text);

}  // namespace analysis
