#include "api/server.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "api/action_routes.h"
#include "api/analysis_handler.h"
#include "api/control_channel.h"
#include "api/dashboard.h"
#include "api/frame_encoder.h"
#include "api/frame_streams.h"
#include "api/hub.h"
#include "api/model_routes.h"
#include "api/perception_routes.h"
#include "api/window_routes.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "capture/capturer.h"
#include "http/http_server.h"
#include "http/mux.h"
#include "http/replies.h"
#include "http/safety.h"
#include "http/websocket.h"
#include "vlm/router.h"

namespace api {

// ordered_json keeps insertion order, so the keys come out in the order they are set here.
nlohmann::ordered_json ToJSON(const StatusResponse& status) {
  nlohmann::ordered_json j;
  j["status"] = status.Status;
  j["uptime"] = status.Uptime;
  j["capturing"] = status.Capturing;
  j["display"] = capture::ToJSON(status.Display);
  j["frame_no"] = status.FrameNo;
  j["connected_clients"] = status.ConnectedClients;
  return j;
}

// hub_ and fanout_ are built from capturer_. This works because capturer_ is declared before both,
// and members initialise in declaration order.
Server::Server(std::shared_ptr<capture::Capturer> capturer,
               std::shared_ptr<input::InputController> inputCtrl, int port, vlm::Router* vlmRouter,
               const imaging::Scaler* scaler)
    : capturer_(std::move(capturer)),
      inputCtrl_(std::move(inputCtrl)),
      port_(port),
      hub_(NewHub(capturer_)),
      vlmRouter_(vlmRouter),
      scaler_(scaler),
      encoder_(std::make_unique<FrameEncoder>()),
      fanout_(std::make_unique<FrameFanout>(capturer_)) {}

// Stops first: connection threads run this server's handlers.
Server::~Server() { Stop(); }

void Server::SetGuardrails(input::ActionGuardrails* guardrails) { guardrails_ = guardrails; }

// The setters take no lock, and their values count only if set before Listen, which reads them
// while registering the routes.
void Server::SetPipeline(pipeline::Pipeline* pipeline,
                         pipeline::KeyframeExtractor* keyframeExtractor) {
  pipeline_ = pipeline;
  keyframeExtractor_ = keyframeExtractor;
}

void Server::SetMonitor(pipeline::Monitor* monitor) { monitor_ = monitor; }

base::Result<void> Server::Start() {
  PELKO_RETURN_IF_ERROR(Listen());
  return Serve();
}

base::Result<void> Server::Listen() {
  {
    std::lock_guard lock(httpMu_);
    // A non-null mux_ marks that Listen already ran, so a second call fails instead of registering
    // the routes twice.
    if (mux_) return base::Fail(base::Error("api server: already started"));
    if (stopped_) return base::Ok();  // Serve then returns at once
    mux_ = std::make_unique<http::ServeMux>();
  }
  startTime_ = std::chrono::steady_clock::now();
  // Registration runs outside the lock; if the dashboard fails to register, Listen ends before any
  // port is bound.
  PELKO_RETURN_IF_ERROR(registerRoutes(*mux_));

  // Every route passes the loopback host and origin checks before it reaches the multiplexer.
  auto http = http::HttpServer::Listen({.host = "127.0.0.1", .port = port_},
                                       http::corsMiddleware(mux_->AsHandler()));
  // Logged once bound, so that a port 0 shows the port it became.
  base::Logf("API server starting on {}",
             http ? (*http)->Addr() : "127.0.0.1:" + std::to_string(port_));
  // The log line above runs first, so a failed bind is logged with the requested port.
  if (!http) return base::Fail(http.error());
  std::lock_guard lock(httpMu_);
  if (stopped_) return base::Ok();  // stopped while binding: the listener closes here
  http_ = std::move(*http);
  return base::Ok();
}

base::Result<void> Server::Serve() {
  http::HttpServer* http = nullptr;
  {
    // Only the pointer is read under the lock; holding httpMu_ across the blocking Serve would
    // keep Stop from taking the lock and stopping the listener.
    std::lock_guard lock(httpMu_);
    if (stopped_) return base::Ok();
    http = http_.get();
  }
  // Reached when Serve is called without a Listen that stored a listener.
  if (http == nullptr) return base::Fail(base::Error("api server: not listening"));
  return http->Serve();
}

void Server::Stop() {
  std::lock_guard lock(httpMu_);
  // The flag is set under the lock, so a Listen that is still binding sees it and drops its
  // listener instead of storing it.
  stopped_ = true;
  if (http_) http_->Stop();
}

std::string Server::Addr() const {
  std::lock_guard lock(httpMu_);
  return http_ ? http_->Addr() : std::string();
}

int Server::Port() const {
  std::lock_guard lock(httpMu_);
  return http_ ? http_->Port() : 0;
}

base::Result<void> Server::registerRoutes(http::ServeMux& mux) {
  // The page, and the 404 of every path nothing else takes.
  PELKO_RETURN_IF_ERROR(RegisterDashboard(mux));
  if (vlmRouter_ != nullptr) RegisterModelRoutes(mux);
  // Each stream route upgrades the connection first; when UpgradeWebSocket yields nothing, the
  // stream handler is not called.
  mux.Handle("/ws/frames", [this](const http::Request& r, http::ResponseWriter& w) {
    if (auto ws = http::UpgradeWebSocket(r, w)) handleFrameStream(r.context, *ws);
  });
  mux.Handle("/ws/frames/binary", [this](const http::Request& r, http::ResponseWriter& w) {
    if (auto ws = http::UpgradeWebSocket(r, w)) handleBinaryFrameStream(r.context, *ws);
  });
  // The control route and the action routes share actions_. Whichever registers first builds it
  // with the guardrails set at that moment, so a SetGuardrails after Listen changes neither.
  RegisterControlRoute(mux);
  mux.Handle("/api/status",
             [this](const http::Request& r, http::ResponseWriter& w) { handleStatus(r, w); });
  mux.Handle("/api/display",
             [this](const http::Request& r, http::ResponseWriter& w) { handleDisplayInfo(r, w); });
  registerWindowRoutes(mux, *capturer_);
  mux.Handle("/api/capture/once",
             [this](const http::Request& r, http::ResponseWriter& w) { handleCaptureOnce(r, w); });
  RegisterActionRoutes(mux);
  RegisterPipelineRoutes(mux);
  RegisterAnalysisRoutes(mux);
  RegisterHealthRoutes(mux);
  RegisterMonitorRoutes(mux);
  return base::Ok();
}

// "/v1/chat/completions", "/api/vlm/health", "/api/config/providers" and its subtree.
void Server::RegisterModelRoutes(http::ServeMux& mux) { registerModelRoutes(mux, *vlmRouter_); }

void Server::RegisterAnalysisRoutes(http::ServeMux& mux) {
  // The active provider is read once, here. A provider chosen later does not add "/api/analyze",
  // and without a router or an active provider the route stays unregistered.
  std::shared_ptr<vlm::Provider> provider = vlmRouter_ ? vlmRouter_->ActiveProvider() : nullptr;
  if (!provider) {
    base::LogLine("[AnalysisHandler] VLM not configured, /api/analyze disabled");
    return;
  }
  std::string model = analysisModel(*vlmRouter_, provider->Name());
  analysis_ = std::make_unique<AnalysisHandler>(
      analysis::NewTemporalAnalyzer(std::move(provider), std::move(model), scaler_));
  mux.Handle("/api/analyze",
             [handler = analysis_.get()](const http::Request& r, http::ResponseWriter& w) {
               handler->handleAnalyze(r, w);
             });
}

void Server::RegisterControlRoute(http::ServeMux& mux) {
  if (!actions_) actions_ = std::make_unique<input::ActionService>(*inputCtrl_, guardrails_);
  api::RegisterControlRoute(mux, *actions_);
}

void Server::RegisterActionRoutes(http::ServeMux& mux) {
  if (!actions_) actions_ = std::make_unique<input::ActionService>(*inputCtrl_, guardrails_);
  api::RegisterActionRoutes(mux, *actions_);
}

// "/api/pipeline/stats" and "/api/pipeline/keyframes", when a pipeline is set.
void Server::RegisterPipelineRoutes(http::ServeMux& mux) {
  // Both parts must be set; with only one of them, nothing is registered.
  if (pipeline_ != nullptr && keyframeExtractor_ != nullptr)
    registerPipelineRoutes(mux, *pipeline_, *keyframeExtractor_);
}

void Server::RegisterHealthRoutes(http::ServeMux& mux) {
  // The health route is registered every time, and a null router or pipeline is passed on as it
  // is.
  registerHealthRoute(mux, vlmRouter_, pipeline_);
}

// "/api/monitor" and "/api/monitor/observations", when a monitor is set.
void Server::RegisterMonitorRoutes(http::ServeMux& mux) {
  if (monitor_ != nullptr) registerMonitorRoutes(mux, *monitor_);
}

void Server::handleStatus(const http::Request&, http::ResponseWriter& w) const {
  // Before the first frame FrameNo stays 0, so a status right after start shows "frame_no":0.
  const auto frame = capturer_->LatestFrame();
  const StatusResponse status{
      .Uptime = base::FormatDuration(std::chrono::steady_clock::now() - startTime_),
      .Capturing = capturer_->IsRunning(),
      .Display = capturer_->DisplayInfo(),
      .FrameNo = frame ? frame->FrameNo : 0,
      .ConnectedClients = static_cast<int64_t>(hub_->ClientCount()),
  };
  http::JSONReply(w, 200, ToJSON(status));
}

void Server::handleDisplayInfo(const http::Request&, http::ResponseWriter& w) const {
  http::JSONReply(w, 200, capture::ToJSON(capturer_->DisplayInfo()));
}

void Server::handleCaptureOnce(const http::Request&, http::ResponseWriter& w) const {
  const auto frame = capturer_->LatestFrame();
  if (!frame) {
    // 503 means capture has produced no frame yet; an encoder failure below answers 500 with the
    // encoder's own text.
    http::PlainError(w, 503, "no frame available");
    return;
  }
  auto jpeg = encoder_->JPEG(frame, kCaptureQuality);
  if (!jpeg) {
    http::PlainError(w, 500, jpeg.error().Text());
    return;
  }
  w.Header().Set("Content-Type", "image/jpeg");
  w.WriteHeader(200);
  w.Write(std::string_view(reinterpret_cast<const char*>((*jpeg)->data()), (*jpeg)->size()));
}

void Server::handleFrameStream(const base::Context& ctx, http::WebSocket& ws) {
  const std::string addr = ws.RemoteAddr();
  base::Logf("Client connected: {}", base::LogValue(addr));
  TextStreamSender sender(*encoder_);
  // ServeStream blocks for the client's whole connection, so the disconnect line is logged only
  // when the stream ends.
  ServeStream(*fanout_, *hub_, *capturer_, ctx, ws, sender);
  base::Logf("Client disconnected: {}", base::LogValue(addr));
}

void Server::handleBinaryFrameStream(const base::Context& ctx, http::WebSocket& ws) {
  const std::string addr = ws.RemoteAddr();
  base::Logf("Binary client connected: {}", base::LogValue(addr));
  BinaryStreamSender sender(*encoder_);
  ServeStream(*fanout_, *hub_, *capturer_, ctx, ws, sender);
  base::Logf("Binary client disconnected: {}", base::LogValue(addr));
}

std::unique_ptr<Server> NewServer(std::shared_ptr<capture::Capturer> capturer,
                                  std::shared_ptr<input::InputController> inputCtrl, int port,
                                  vlm::Router* vlmRouter, const imaging::Scaler* scaler) {
  return std::make_unique<Server>(std::move(capturer), std::move(inputCtrl), port, vlmRouter,
                                  scaler);
}

}  // namespace api
