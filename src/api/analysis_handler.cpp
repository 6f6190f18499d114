#include "api/analysis_handler.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "http/replies.h"

namespace api {
namespace {

namespace fields = base::json;

base::Result<void> ReadFloats(const fields::Json& obj, std::string_view key,
                              std::vector<double>& out) {
  const fields::Json* v = fields::Member(obj, key);
  if (!v) return base::Ok();
  if (!v->is_array()) return base::Fail(fields::Mismatch(*v, "analyzeRequest", key, "[]float64"));
  for (const auto& item : *v) {
    if (!item.is_null() && !item.is_number())
      return base::Fail(fields::Mismatch(item, "analyzeRequest", key, "float64"));
    out.push_back(item.is_null() ? 0 : item.get<double>());
  }
  return base::Ok();
}

void Refuse(http::ResponseWriter& w, int status, std::string_view error) {
  http::PlainError(w, status, base::json::Dump(nlohmann::ordered_json{{"error", error}}));
}

}  // namespace

std::string analysisModel(const vlm::Router& router, std::string_view activeName) {
  for (const vlm::ProviderConfig& pc : router.Config()->ListProviders())
    if (pc.Name == activeName && !pc.Model.empty()) return pc.Model;
  return "gemini-1.5-pro";
}

base::Result<analyzeRequest> decodeAnalyzeRequest(std::string_view body) {
  constexpr std::string_view kWhere = "analyzeRequest";
  auto value = fields::ParseFirst(body);
  if (!value) return base::Fail(value.error());
  analyzeRequest req;
  auto isRecord = fields::IsRecord(*value, kWhere, "", "api.analyzeRequest");
  if (!isRecord) return base::Fail(isRecord.error());
  if (!*isRecord) return req;
  PELKO_RETURN_IF_ERROR(fields::ReadStrings(*value, "images_b64", req.ImagesB64, kWhere));
  PELKO_RETURN_IF_ERROR(ReadFloats(*value, "timestamps", req.Timestamps));
  PELKO_RETURN_IF_ERROR(fields::ReadString(*value, "query", req.Query, kWhere));
  PELKO_RETURN_IF_ERROR(fields::ReadString(*value, "context", req.Context, kWhere));
  return req;
}

nlohmann::json analysisReply(const analysis::TemporalAnalysis& a) {
  nlohmann::json events = nlohmann::json::array();
  for (const auto& e : a.Events)
    events.push_back({{"description", e.Description},
                      {"frame_no", e.FrameNo},
                      {"severity", e.Severity},
                      {"timestamp", e.Timestamp},
                      {"type", e.EventType}});
  return {{"confidence", a.Confidence},
          {"events", std::move(events)},
          {"recommendation", a.Recommendation},
          {"root_cause", a.RootCause},
          {"summary", a.Summary}};
}

void AnalysisHandler::handleAnalyze(const http::Request& r, http::ResponseWriter& w) const {
  if (r.method != "POST") return Refuse(w, 405, "method not allowed");
  auto req = decodeAnalyzeRequest(r.body);
  if (!req) return Refuse(w, 400, "invalid JSON");
  if (req->ImagesB64.size() != req->Timestamps.size())
    return Refuse(w, 400, "images_b64 and timestamps must have same length");
  if (req->Query.empty()) return Refuse(w, 400, "query is required");

  std::vector<analysis::FrameInput> frames;
  frames.reserve(req->ImagesB64.size());
  for (size_t i = 0; i < req->ImagesB64.size(); ++i) {
    auto jpeg = base::Base64Decode(req->ImagesB64[i]);
    if (!jpeg) return Refuse(w, 400, "invalid base64 image at index " + std::to_string(i));
    frames.push_back({std::move(*jpeg), req->Timestamps[i], static_cast<int64_t>(i)});
  }
  // A client that goes away cancels the model call through the request's context.
  http::JSONReply(
      w, 200,
      analysisReply(analyzer_->AnalyzeSequence(r.context, frames, req->Query, req->Context)));
}

}  // namespace api
