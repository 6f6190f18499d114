#pragma once
// The pipeline, health and monitor routes: thin readers and setters over the frame
// pipeline, the keyframe extractor, the model router and the screen monitor, which guard
// their own state. The parts must outlive the serving. Thread-safe.
//
//   api::registerPipelineRoutes(mux, *pipe, *extractor);  // /api/pipeline/stats, /keyframes
//   api::registerHealthRoute(mux, router, pipe);           // /api/health
//   api::registerMonitorRoutes(mux, *monitor);             // /api/monitor, /observations

#include "http/http.h"

namespace pipeline {
class KeyframeExtractor;
class Monitor;
class Pipeline;
}  // namespace pipeline
namespace vlm {
class Router;
}

namespace http {
class ServeMux;
}

namespace api {

// The handler of "/api/pipeline/stats" and "/api/pipeline/keyframes".
class PipelineHandler {
 public:
  PipelineHandler(const pipeline::Pipeline& pipe, const pipeline::KeyframeExtractor& extractor)
      : pipe_(pipe), extractor_(extractor) {}

  // GET: the pipeline's statistics table.
  void handleStats(const http::Request& r, http::ResponseWriter& w) const;
  // GET ?n=N: {"count": ..., "keyframes": [...]}, the newest N (default 10) oldest first.
  void handleKeyframes(const http::Request& r, http::ResponseWriter& w) const;

 private:
  const pipeline::Pipeline& pipe_;
  const pipeline::KeyframeExtractor& extractor_;
};

void registerPipelineRoutes(http::ServeMux& mux, const pipeline::Pipeline& pipe,
                            const pipeline::KeyframeExtractor& extractor);

// "/api/health": whether a model is ready, the pipeline counters and the version; the
// router and the pipeline (either may be null) are read at each request.
void registerHealthRoute(http::ServeMux& mux, const vlm::Router* router,
                         const pipeline::Pipeline* pipe);

// "/api/monitor" (GET the status, PUT {"interval_sec", "running"}) and
// "/api/monitor/observations" (GET ?limit=N).
void registerMonitorRoutes(http::ServeMux& mux, pipeline::Monitor& monitor);

}  // namespace api
