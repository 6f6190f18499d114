// The pipeline, health and monitor routes over real sockets, behind the CORS layer.
#include "api/perception_routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "curl_client.h"
#include "http/mux.h"
#include "http/safety.h"
#include "imaging/scaler.h"
#include "pipeline/monitor.h"
#include "pipeline/pipeline.h"
#include "server_fixture.h"
#include "test_capturer.h"
#include "vlm/router.h"

namespace api {
namespace {

using http::testing::CurlClient;
using http::testing::CurlReply;
using http::testing::ServerFixture;
using namespace std::chrono_literals;

// A provider that is never asked: the monitor here never reaches a check.
class IdleProvider final : public vlm::Provider {
 public:
  // Both calls fail at once; with an hour-long interval the monitor never calls them.
  base::Result<vlm::ChatResponse> ChatCompletion(const base::Context&,
                                                 vlm::ChatRequest) const override {
    return base::Fail(base::Error("not reachable"));
  }
  base::Result<std::unique_ptr<vlm::ChunkStream>> ChatCompletionStream(
      const base::Context&, vlm::ChatRequest) const override {
    return base::Fail(base::Error("not reachable"));
  }
  base::Result<void> Close() override { return base::Ok(); }
  std::string Name() const override { return "idle"; }
};

// Members are built in declaration order, so capturer and scaler exist before monitor uses them,
// and server is built after mux, taking mux's handler behind the CORS layer.
struct Routes {
  // The default of one hour keeps the monitor from reaching a check during a test.
  explicit Routes(std::chrono::nanoseconds monitorInterval = 1h)
      : monitor(capturer, &scaler, std::make_shared<IdleProvider>(), monitorInterval) {
    registerPipelineRoutes(mux, *pipe, *extractor);
    // With no router and no pipeline the health route reports an empty stats object and vlm_ready
    // false.
    registerHealthRoute(mux, nullptr, nullptr);
    registerMonitorRoutes(mux, monitor);
  }

  // Headers are passed as whole "Name: value" strings.
  CurlReply Fetch(const std::string& target, const std::string& method = "GET",
                  const std::string& body = "", const std::vector<std::string>& headers = {}) {
    return curl.Fetch(server.Url(target), method, body, headers);
  }

  base::LogCapture log;
  std::shared_ptr<pipeline::KeyframeExtractor> extractor =
      pipeline::NewKeyframeExtractor(pipeline::DefaultKeyframeConfig());
  std::shared_ptr<pipeline::Pipeline> pipe =
      pipeline::NewPipeline(extractor, pipeline::NewPIIFilter(), 32);
  std::shared_ptr<capture::testing::TestCapturer> capturer =
      std::make_shared<capture::testing::TestCapturer>();
  imaging::Scaler scaler{1024, 50, 80};
  pipeline::Monitor monitor;
  http::ServeMux mux;
  ServerFixture server{http::corsMiddleware(mux.AsHandler())};
  CurlClient curl;
};

// The body must match exactly, plus the trailing newline.
void ExpectJSON(const CurlReply& reply, const std::string& body) {
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(reply.body, body + "\n");
}

// The message is compared as raw text: the pipeline routes send plain "method not allowed", the
// health and monitor routes send a JSON string, both as text/plain.
void ExpectError(const CurlReply& reply, int status, const std::string& message) {
  EXPECT_EQ(reply.status, status);
  EXPECT_EQ(reply.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.body, message + "\n");
}

TEST(PerceptionRoutes, PipelineStatsAndKeyframes) {
  Routes r;
  // A 2x2 frame of 4 bytes per pixel; flipping the first byte between 0 and 100 changes one pixel
  // in four, a ratio of 0.25, over the 0.05 threshold, so all 12 frames become keyframes.
  std::vector<uint8_t> px(16, 0);
  for (int i = 1; i <= 12; ++i) {
    px[0] = uint8_t(i % 2 * 100);
    // Frame i gets timestamp 100 + i, so frame 12 shows timestamp 112 below.
    ASSERT_TRUE(r.extractor->ProcessFrame(px, 2, 2, 0, i, 100 + i));
  }
  // Frames went straight to the extractor, so its counts are 12 while the pipeline's own counters
  // stay 0.
  ExpectJSON(r.Fetch("/api/pipeline/stats"),
             R"({"extractor_stats":{"buffer_size":12,"capture_ratio":1,"threshold":0.05,)"
             R"("total_frames":12,"total_keyframes":12},"frames_dropped":0,)"
             R"("frames_processed":0,"keyframes_emitted":0,"pending_keyframes":0,)"
             R"("running":false})");

  // A missing, empty, zero, negative, non-numeric or overflowing n gives the default 10 (frames 3
  // to 12); "%2B3" decodes to "+3" and counts as 3; 5000 is capped at the 12 held.
  struct Case {
    const char* query;
    int count;
    int firstFrame;
  } cases[] = {{"", 10, 3},        {"?n=", 10, 3},     {"?n=0", 10, 3},
               {"?n=-1", 10, 3},   {"?n=abc", 10, 3},  {"?n=3", 3, 10},
               {"?n=%2B3", 3, 10}, {"?n=5000", 12, 1}, {"?n=99999999999999999999", 10, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto reply = r.Fetch(std::string("/api/pipeline/keyframes") + c.query);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers.Get("Content-Type"), "application/json");
    auto j = nlohmann::ordered_json::parse(reply.body);
    // "count" must be the first key of the reply.
    EXPECT_EQ(j.begin().key(), "count");
    EXPECT_EQ(j["count"], c.count);
    ASSERT_EQ(j["keyframes"].size(), size_t(c.count));
    EXPECT_EQ(j["keyframes"][0]["frame_no"], c.firstFrame);
    EXPECT_EQ(j["keyframes"].back()["frame_no"], 12);
  }
  EXPECT_EQ(
      base::json::Dump(nlohmann::ordered_json::parse(r.Fetch("/api/pipeline/keyframes?n=1").body)),
      R"({"count":1,"keyframes":[{"frame_no":12,"timestamp":112,"change_ratio":0.25,)"
      R"("trigger_reason":"threshold","metadata":{"height":2,"keyframe_id":12,)"
      R"("total_frames_seen":12,"width":2}}]})");

  // The pipeline routes accept only GET.
  for (const char* path : {"/api/pipeline/stats", "/api/pipeline/keyframes"})
    ExpectError(r.Fetch(path, "POST"), 405, "method not allowed");
}

TEST(PerceptionRoutes, HealthReadsTheRouterAndThePipelineAtEachRequest) {
  Routes r;
  // With no router and no pipeline the health route is served by Routes' own mux.
  ExpectJSON(r.Fetch("/api/health"),
             R"({"pipeline_stats":{},"status":"ok","version":"sablune-core/p5",)"
             R"("vlm_provider":"","vlm_ready":false})");
  ExpectError(r.Fetch("/api/health", "POST"), 405, R"({"error":"method not allowed"})");

  // A second mux and server, so the health route can be registered with a real router and r.pipe.
  auto config = std::make_shared<vlm::VLMConfig>(
      std::vector<vlm::ProviderConfig>{{.Name = "local",
                                        .Type = "ollama",
                                        .Endpoint = "http://127.0.0.1:9",
                                        .Model = "m",
                                        .Active = true}});
  auto router = vlm::NewRouter(config);
  http::ServeMux mux;
  registerHealthRoute(mux, router.get(), r.pipe.get());
  ServerFixture server(http::corsMiddleware(mux.AsHandler()));
  // Started before the fetch so the stats report running; stopped and closed after it.
  r.pipe->Start();
  auto reply = r.curl.Fetch(server.Url("/api/health"));
  ASSERT_EQ(reply.status, 200);
  auto j = nlohmann::json::parse(reply.body);
  EXPECT_EQ(j["vlm_ready"], true);
  EXPECT_EQ(j["vlm_provider"], "local");
  EXPECT_EQ(j["pipeline_stats"]["running"], true);
  EXPECT_EQ(j["pipeline_stats"]["extractor_stats"]["threshold"], 0.05);
  r.pipe->Stop();
  router->Close();
}

TEST(PerceptionRoutes, MonitorStatusAndChanges) {
  Routes r;
  r.monitor.Start();
  // A loopback Origin, so the reply carries the CORS headers.
  auto get = r.Fetch("/api/monitor", "GET", "", {"Origin: " + r.server.Origin()});
  ExpectJSON(get, R"({"running":true,"interval_sec":3600,"total_checks":0,"total_errors":0,)"
                  R"("observations":[]})");
  EXPECT_EQ(get.headers.Get("Access-Control-Allow-Methods"), "GET, PUT, OPTIONS");
  EXPECT_EQ(get.headers.Get("Access-Control-Allow-Headers"), "Content-Type");
  // Only this server's own origin is named, never "*".
  EXPECT_EQ(get.headers.Get("Access-Control-Allow-Origin"), r.server.Origin());
  EXPECT_FALSE(r.Fetch("/api/monitor").headers.Has("Access-Control-Allow-Origin"));

  // Cases run in order on one monitor, each starting from the state the last left. Non-positive
  // intervals are kept at their old value, null or unknown members change nothing, a body with
  // text after its first JSON value is accepted, and a wrong type or non-object body is refused
  // with 400, leaving the state unchanged.
  struct Case {
    const char* body;
    int status;
    bool running;
    int interval;
  } cases[] = {
      {R"({"interval_sec": 5})", 200, true, 5},
      {R"({"running": true})", 200, true, 5},  // already running: nothing changes
      {R"({"running": null, "other": [1]})", 200, true, 5},
      {R"({"interval_sec": 0, "running": false})", 200, false, 5},
      {R"({"interval_sec": -3, "running": true})", 200, true, 5},
      {R"({"interval_sec": 7} trailing)", 200, true, 7},  // the first JSON value counts
      {"null", 200, true, 7},
      {R"({"interval_sec": "5"})", 400, true, 7},
      {R"({"interval_sec": 5.5})", 400, true, 7},
      {R"({"running": "no"})", 400, true, 7},
      {"[]", 400, true, 7},
      {"not json", 400, true, 7},
      {"", 400, true, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = r.Fetch("/api/monitor", "PUT", c.body);
    if (c.status == 200) {
      ASSERT_EQ(reply.status, 200);
      auto j = nlohmann::ordered_json::parse(reply.body);
      EXPECT_EQ(j["running"], c.running);
      EXPECT_EQ(j["interval_sec"], c.interval);
    } else {
      // Refusals still carry the allowed-methods header, though no Origin was sent.
      ExpectError(reply, c.status, R"({"error":"invalid JSON"})");
      EXPECT_EQ(reply.headers.Get("Access-Control-Allow-Methods"), "GET, PUT, OPTIONS");
    }
    // Read from the monitor directly, so a refused PUT is shown to leave the state as it was.
    const pipeline::MonitorStatus s = r.monitor.Status();
    EXPECT_EQ(s.Running, c.running);
    EXPECT_EQ(s.IntervalSec, c.interval);
  }

  ExpectError(r.Fetch("/api/monitor", "DELETE"), 405, R"({"error":"method not allowed"})");
  // A foreign origin's PUT is refused and the monitor keeps running.
  auto foreign =
      r.Fetch("/api/monitor", "PUT", R"({"running": false})", {"Origin: http://evil.example"});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_TRUE(r.monitor.Status().Running);
  // The preflight answers 204, and its allowed-methods list is checked on its own here.
  auto preflight = r.Fetch("/api/monitor", "OPTIONS", "", {"Origin: " + r.server.Origin()});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.headers.Get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  r.monitor.Stop();
}

TEST(PerceptionRoutes, ObservationsNewestFirstByLimit) {
  // The test capturer never has a frame, so each check fails at once with "no frame available",
  // and ten observations pile up within milliseconds.
  Routes r(1ms);  // no frame is ever captured: every check is a quick failure
  r.monitor.Start();
  while (r.monitor.Status().Observations.size() < 10) std::this_thread::sleep_for(1ms);
  // Stopped before the snapshot so the list cannot grow between it and the fetches.
  r.monitor.Stop();
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  for (const auto& o : r.monitor.Status().Observations) all.push_back(pipeline::ToJSON(o));
  const int n = int(all.size());

  // limit=3 returns the last three entries of Status().Observations, in that same order.
  auto limited = r.Fetch("/api/monitor/observations?limit=3");
  ASSERT_EQ(limited.status, 200);
  EXPECT_EQ(limited.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::ordered_json::parse(limited.body),
            nlohmann::ordered_json(std::vector<nlohmann::ordered_json>(all.end() - 3, all.end())));
  // An empty, zero, negative or non-numeric limit, or one at or above the count, returns the whole
  // list.
  for (const std::string& limit :
       std::vector<std::string>{"", "0", "-1", "abc", std::to_string(n), std::to_string(n + 10)}) {
    SCOPED_TRACE(limit);
    auto reply = r.Fetch("/api/monitor/observations?limit=" + limit);
    EXPECT_EQ(nlohmann::ordered_json::parse(reply.body), all);
  }
  EXPECT_EQ(all[0]["error"], "no frame available");
  ExpectError(r.Fetch("/api/monitor/observations", "POST"), 405,
              R"({"error":"method not allowed"})");
}

}  // namespace
}  // namespace api
