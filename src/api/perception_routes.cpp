/*
 * Serves the pipeline statistics, recent keyframes, overall health and the screen monitor as JSON
 * routes. Each handler checks the method first and answers any other method with 405. The monitor
 * handler decodes a PUT body through decodeMonitorUpdate, applies the interval and then the
 * running flag, and replies with the resulting status. The register functions bind the handlers to
 * the mux. They hold the monitor, pipeline and extractor by reference, and the health route's
 * router and pipeline by pointer, so those must outlive the mux's use.
 */
#include "api/perception_routes.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "base/text.h"
#include "http/mux.h"
#include "http/replies.h"
#include "pipeline/keyframe_extractor.h"
#include "pipeline/monitor.h"
#include "pipeline/pipeline.h"
#include "vlm/router.h"

namespace api {
namespace {

constexpr std::string_view kMethodNotAllowed = R"({"error":"method not allowed"})";
constexpr std::string_view kInvalidJSON = R"({"error":"invalid JSON"})";
constexpr int kDefaultKeyframes = 10;

// The body of PUT /api/monitor.
struct monitorUpdateRequest {
  // Zero, as when the body is null, leaves the interval unchanged, because the handler applies
  // only positive values.
  int64_t IntervalSec = 0;
  std::optional<bool> Running;  // absent or null: unchanged
};

// Go's decoder into the record: the first JSON value of the body, an object or null;
// unknown members ignored; a wrong type is an error.
std::optional<monitorUpdateRequest> decodeMonitorUpdate(std::string_view body) {
  namespace d = base::json;
  constexpr std::string_view where = "monitorUpdateRequest";
  auto v = d::ParseFirst(body);
  if (!v) return std::nullopt;
  auto record = d::IsRecord(*v, where, "", "api.monitorUpdateRequest");
  if (!record) return std::nullopt;
  monitorUpdateRequest req;
  // A null body yields the default request, which changes nothing.
  if (!*record) return req;
  if (!d::ReadInt(*v, "interval_sec", req.IntervalSec, where)) return std::nullopt;
  // Running is set only when the member is present, so an omitted flag leaves the monitor's state
  // alone; a value ReadBool refuses fails the whole decode.
  if (d::Member(*v, "running") != nullptr) {
    bool running = false;
    if (!d::ReadBool(*v, "running", running, where)) return std::nullopt;
    req.Running = running;
  }
  return req;
}

void handleMonitor(pipeline::Monitor& monitor, const http::Request& r, http::ResponseWriter& w) {
  http::Headers& h = w.Header();
  h.Set("Content-Type", "application/json");
  h.Set("Access-Control-Allow-Origin", "*");  // the CORS layer holds it to loopback origins
  h.Set("Access-Control-Allow-Methods", "GET, PUT, OPTIONS");
  h.Set("Access-Control-Allow-Headers", "Content-Type");
  if (r.method == "GET") {
    http::JSONReply(w, 200, pipeline::ToJSON(monitor.Status()));
    return;
  }
  if (r.method != "PUT") {
    http::PlainError(w, 405, kMethodNotAllowed);
    return;
  }
  auto req = decodeMonitorUpdate(r.body);
  if (!req) {
    http::PlainError(w, 400, kInvalidJSON);
    return;
  }
  // Zero or negative values leave the interval unchanged. A request above kMaxMonitorInterval sets
  // exactly that maximum.
  if (req->IntervalSec > 0) {
    const int64_t secs = std::min<int64_t>(req->IntervalSec, pipeline::kMaxMonitorInterval.count());
    monitor.SetInterval(std::chrono::seconds(secs));
  }
  if (req->Running) {
    if (*req->Running) {
      monitor.Start();
    } else {
      monitor.Stop();
    }
  }
  http::JSONReply(w, 200, pipeline::ToJSON(monitor.Status()));
}

void handleObservations(const pipeline::Monitor& monitor, const http::Request& r,
                        http::ResponseWriter& w) {
  if (r.method != "GET") {
    http::PlainError(w, 405, kMethodNotAllowed);
    return;
  }
  const pipeline::MonitorStatus status = monitor.Status();
  const auto& all = status.Observations;
  size_t from = 0;
  // Keeps the last limit entries: with 10 observations and limit=3, from is 7 and entries 7 to 9
  // are sent. A missing, non-numeric, zero or negative limit, or one not below the count, sends
  // them all.
  if (auto limit = base::Atoi(r.Query("limit"));
      limit && *limit >= 1 && static_cast<uint64_t>(*limit) < all.size())
    from = all.size() - static_cast<size_t>(*limit);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (size_t i = from; i < all.size(); ++i) list.push_back(pipeline::ToJSON(all[i]));
  http::JSONReply(w, 200, list);
}

void handleHealth(const vlm::Router* router, const pipeline::Pipeline* pipe, const http::Request& r,
                  http::ResponseWriter& w) {
  if (r.method != "GET") {
    http::PlainError(w, 405, kMethodNotAllowed);
    return;
  }
  // A null router counts as no provider, so vlm_ready is false and vlm_provider is empty; a null
  // pipeline gives an empty stats object.
  const auto provider = router != nullptr ? router->ActiveProvider() : nullptr;
  http::JSONReply(
      w, 200,
      nlohmann::json{
          {"status", "ok"},
          {"version", "sablune-core/p5"},
          {"vlm_ready", provider != nullptr},
          {"vlm_provider", provider != nullptr ? provider->Name() : ""},
          {"pipeline_stats", pipe != nullptr ? pipe->Stats() : nlohmann::json::object()},
      });
}

}  // namespace

void PipelineHandler::handleStats(const http::Request& r, http::ResponseWriter& w) const {
  if (r.method != "GET") {
    http::PlainError(w, 405, "method not allowed");
    return;
  }
  http::JSONReply(w, 200, pipe_.Stats());
}

void PipelineHandler::handleKeyframes(const http::Request& r, http::ResponseWriter& w) const {
  if (r.method != "GET") {
    http::PlainError(w, 405, "method not allowed");
    return;
  }
  int n = kDefaultKeyframes;
  // A missing or non-positive n keeps the default of 10. Larger values are capped at INT_MAX
  // before the cast to int, so a huge n does not wrap.
  if (auto asked = base::Atoi(r.Query("n")); asked && *asked >= 1)
    n = static_cast<int>(std::min<int64_t>(*asked, INT_MAX));
  nlohmann::ordered_json keyframes = nlohmann::ordered_json::array();
  for (const auto& kf : extractor_.RecentKeyframes(n)) keyframes.push_back(pipeline::ToJSON(kf));
  nlohmann::ordered_json reply;
  // count is the size of the list the extractor returned, which can be below n.
  reply["count"] = keyframes.size();
  reply["keyframes"] = std::move(keyframes);
  http::JSONReply(w, 200, reply);
}

void registerPipelineRoutes(http::ServeMux& mux, const pipeline::Pipeline& pipe,
                            const pipeline::KeyframeExtractor& extractor) {
  // Both routes' lambdas share one handler. It holds references, so the pipeline and extractor
  // must outlive the mux.
  auto handler = std::make_shared<const PipelineHandler>(pipe, extractor);
  mux.Handle("/api/pipeline/stats", [handler](const http::Request& r, http::ResponseWriter& w) {
    handler->handleStats(r, w);
  });
  mux.Handle("/api/pipeline/keyframes", [handler](const http::Request& r, http::ResponseWriter& w) {
    handler->handleKeyframes(r, w);
  });
}

void registerHealthRoute(http::ServeMux& mux, const vlm::Router* router,
                         const pipeline::Pipeline* pipe) {
  // The pointers are copied into the lambda and read only at request time, so either may be null.
  mux.Handle("/api/health", [router, pipe](const http::Request& r, http::ResponseWriter& w) {
    handleHealth(router, pipe, r, w);
  });
}

void registerMonitorRoutes(http::ServeMux& mux, pipeline::Monitor& monitor) {
  mux.Handle("/api/monitor", [&monitor](const http::Request& r, http::ResponseWriter& w) {
    handleMonitor(monitor, r, w);
  });
  mux.Handle("/api/monitor/observations",
             [&monitor](const http::Request& r, http::ResponseWriter& w) {
               handleObservations(monitor, r, w);
             });
}

}  // namespace api
