#pragma once
// api::AnalysisHandler: POST /api/analyze, a temporal analysis of uploaded screenshots.
// It holds the one analyzer of the server, built when the routes are registered with the
// provider active then; requests run concurrently on the connection threads, each
// keeping its thread for the whole model call.

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/temporal_analyzer.h"
#include "base/error.h"
#include "http/http.h"
#include "vlm/router.h"

namespace api {

// The request body, members in this order.
struct analyzeRequest {
  std::vector<std::string> ImagesB64{};  // standard base64 JPEGs, no data-URL prefix
  std::vector<double> Timestamps{};      // seconds, one per image
  std::string Query{};
  std::string Context{};
};

// The first JSON value of `body` as a request: unknown members ignored, missing ones empty,
// a member of the wrong type an error.
[[nodiscard]] base::Result<analyzeRequest> decodeAnalyzeRequest(std::string_view body);

// The reply: "confidence", "events" (each "description", "frame_no", "severity",
// "timestamp", "type"), "recommendation", "root_cause", "summary".
[[nodiscard]] nlohmann::json analysisReply(const analysis::TemporalAnalysis& analysis);

// The model the analyzer asks for: the one the router's configuration gives the active
// provider `activeName`, or "gemini-1.5-pro" where that entry names none.
[[nodiscard]] std::string analysisModel(const vlm::Router& router, std::string_view activeName);

class AnalysisHandler {
 public:
  explicit AnalysisHandler(std::unique_ptr<analysis::TemporalAnalyzer> analyzer)
      : analyzer_(std::move(analyzer)) {}

  void handleAnalyze(const http::Request& r, http::ResponseWriter& w) const;

 private:
  const std::unique_ptr<analysis::TemporalAnalyzer> analyzer_;
};

}  // namespace api
