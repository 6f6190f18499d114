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

Server::Server(std::shared_ptr<capture::Capturer> capturer,
               std::shared_ptr<input::InputController> inputCtrl, int port, vlm::Router* vlmRouter,
               const imaging::Scaler* scaler)
    : capturer_(std::move(capturer)),
      inputCtrl_(std::move(inputCtrl)),
      port_(port),
      hub_(NewHub(capturer_)),
      vlmRouter_(vlmRouter),
      scaler_(scaler),
      encoder_(std::make_unique<FrameEncoder>()) {}

// Stops first: connection threads run this server's handlers.
Server::~Server() { Stop(); }

void Server::SetGuardrails(input::ActionGuardrails* guardrails) { guardrails_ = guardrails; }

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
    if (mux_) return base::Fail(base::Error("api server: already started"));
    if (stopped_) return base::Ok();  // Serve then returns at once
    mux_ = std::make_unique<http::ServeMux>();
  }
  startTime_ = std::chrono::steady_clock::now();
  PELKO_RETURN_IF_ERROR(registerRoutes(*mux_));

  auto http = http::HttpServer::Listen({.host = "127.0.0.1", .port = port_},
                                       http::corsMiddleware(mux_->AsHandler()));
  // Logged once bound, so that a port 0 shows the port it became.
  base::Logf("API server starting on {}",
             http ? (*http)->Addr() : "127.0.0.1:" + std::to_string(port_));
  if (!http) return base::Fail(http.error());
  std::lock_guard lock(httpMu_);
  if (stopped_) return base::Ok();  // stopped while binding: the listener closes here
  http_ = std::move(*http);
  return base::Ok();
}

base::Result<void> Server::Serve() {
  http::HttpServer* http = nullptr;
  {
    std::lock_guard lock(httpMu_);
    if (stopped_) return base::Ok();
    http = http_.get();
  }
  if (http == nullptr) return base::Fail(base::Error("api server: not listening"));
  return http->Serve();
}

void Server::Stop() {
  std::lock_guard lock(httpMu_);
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
  mux.Handle("/ws/frames", [this](const http::Request& r, http::ResponseWriter& w) {
    if (auto ws = http::UpgradeWebSocket(r, w)) handleFrameStream(r.context, *ws);
  });
  mux.Handle("/ws/frames/binary", [this](const http::Request& r, http::ResponseWriter& w) {
    if (auto ws = http::UpgradeWebSocket(r, w)) handleBinaryFrameStream(r.context, *ws);
  });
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
  if (pipeline_ != nullptr && keyframeExtractor_ != nullptr)
    registerPipelineRoutes(mux, *pipeline_, *keyframeExtractor_);
}

void Server::RegisterHealthRoutes(http::ServeMux& mux) {
  registerHealthRoute(mux, vlmRouter_, pipeline_);
}

// "/api/monitor" and "/api/monitor/observations", when a monitor is set.
void Server::RegisterMonitorRoutes(http::ServeMux& mux) {
  if (monitor_ != nullptr) registerMonitorRoutes(mux, *monitor_);
}

void Server::handleStatus(const http::Request&, http::ResponseWriter& w) const {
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

namespace {

// A frame goes out only once the previous message has left the socket (no more than this
// still waits there); until then the newest frame is held, so that a viewer who reads
// slowly sees the present rather than a backlog queued in the socket's buffers.
constexpr std::size_t kMaxUnsentBytes = 64 << 10;
// How often a held frame looks again whether the socket has drained.
constexpr auto kDrainPoll = std::chrono::milliseconds(4);
// Where the peer reports its receive window, a frame goes out only once the peer has read
// nearly all that was sent before: a message waiting unread in its buffer is a frame
// interval of lag that the send queue cannot show.
constexpr std::size_t kMaxPeerBacklog = 16 << 10;
// How often a held frame asks a peer that seems not to have read for its window again.
constexpr auto kProbeInterval = std::chrono::milliseconds(4);
// How long the window alone may hold a frame before its present figure is taken as the
// peer's whole window.
constexpr auto kMaxWindowHold = std::chrono::milliseconds(250);
// A stream client has nothing to say: what it sends is read only to be dropped, and a
// message longer than this ends its stream (1009) rather than take memory.
constexpr std::size_t kMaxClientMessage = 64 << 10;

// What a stream's peer has taken but not read yet, as far as its advertised receive window
// tells: the window shrinks by what arrives while the peer's application does not read, so
// the largest window seen on the connection less the present one waits in the peer's
// buffer, where the send queue no longer shows it. Nothing where the window is not reported.
class PeerBacklog {
 public:
  std::optional<std::size_t> Unread(http::WebSocket& ws) {
    const auto window = ws.PeerReceiveWindow();
    if (!window) return std::nullopt;
    maxWindow_ = std::max(maxWindow_, *window);
    return maxWindow_ - *window;
  }
  // Takes the present window as the peer's whole one: a peer may shrink its buffer for
  // good (under memory pressure), and would otherwise seem never to read again.
  void Rebase(http::WebSocket& ws) {
    if (const auto window = ws.PeerReceiveWindow()) maxWindow_ = *window;
  }

 private:
  std::size_t maxWindow_ = 0;
};

// Waits until what was sent before has left `ws` and, where its window tells, its peer has
// read it, keeping in `frame` the newest frame that came meanwhile. False when the stream is
// to end: `ctx` ended, the subscription ended or the connection broke.
bool AwaitDrained(const base::Context& ctx, http::WebSocket& ws, PeerBacklog& peer,
                  capture::FrameQueue& frames, capture::FramePtr& frame) {
  const auto start = std::chrono::steady_clock::now();
  auto nextProbe = start;
  for (;;) {
    const auto unsent = ws.SendQueueBytes();
    if (!unsent) return false;
    const auto unread = *unsent <= kMaxUnsentBytes ? peer.Unread(ws) : std::nullopt;
    if (*unsent <= kMaxUnsentBytes && (!unread || *unsent + *unread <= kMaxPeerBacklog)) break;
    if (ctx.Done() || frames.Closed()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (unread && now - start >= kMaxWindowHold) peer.Rebase(ws);
    // With nothing in flight no acknowledgement comes to tell that the peer has read since;
    // a ping brings one.
    if (unread && *unsent == 0 && now >= nextProbe) {
      if (!ws.SendPing()) return false;
      nextProbe = now + kProbeInterval;
    }
    if (auto newer = frames.ReceiveFor(kDrainPoll)) frame = std::move(*newer);
  }
  while (auto newer = frames.TryReceive()) frame = std::move(*newer);
  return true;
}

// Sends the newest frame at once (on a still screen a new viewer would otherwise see
// nothing until the next change), then every later frame of `frames` as the message
// `encode` gives, in order, until a send fails, the subscription ends or `ctx` does. The
// subscription is made before the newest frame is read, so no frame falls between them;
// frames up to the one already sent are skipped, and so are frames older than the newest
// queued. A frame that cannot be encoded is skipped.
template <typename Encode, typename Send>
void Stream(const base::Context& ctx, http::WebSocket& ws, capture::FramePtr next,
            capture::FrameQueue& frames, Encode encode, Send send) {
  uint64_t sent = 0;
  PeerBacklog peer;
  for (;;) {
    if (!next) {
      auto frame = ReceiveNewest(frames, ctx);
      if (!frame) return;
      next = std::move(*frame);
    }
    if (!AwaitDrained(ctx, ws, peer, frames, next)) return;
    const uint64_t frameNo = next->FrameNo;
    if (sent != 0 && frameNo <= sent) {
      next.reset();
      continue;
    }
    auto message = encode(next);
    next.reset();  // the message is what is sent: the frame's pixels may go meanwhile
    if (!message) continue;
    if (!send(**message)) return;
    sent = frameNo;
  }
}

// Serves one stream client from its registration to its unregistration. What the client
// sends is read on a thread of its own, so that a ping is answered with a pong and a close
// frame with a close at once, also while no frame comes or a send waits; its messages are
// dropped unanswered. The stream ends when the client closes or the connection breaks;
// closing the connection ends the reader's wait, and it is joined before this returns.
template <typename Encode, typename Send>
void ServeStream(Hub& hub, capture::Capturer& capturer, const base::Context& ctx,
                 http::WebSocket& ws, Encode encode, Send send) {
  auto frames = hub.Register(ws.RemoteAddr());
  const base::Context stream = ctx.WithCancel();
  auto reader = base::StartThread([&ws, stream] {
    while (ws.Receive(kMaxClientMessage)) {
    }
    stream.Cancel();
  });
  if (reader) Stream(stream, ws, capturer.LatestFrame(), *frames, encode, send);
  hub.Unregister(frames);
  ws.Close();
  if (reader) reader->join();
}

}  // namespace

void Server::handleFrameStream(const base::Context& ctx, http::WebSocket& ws) {
  const std::string addr = ws.RemoteAddr();
  base::Logf("Client connected: {}", base::LogValue(addr));
  ServeStream(
      *hub_, *capturer_, ctx, ws,
      [this](const capture::FramePtr& f) { return encoder_->TextMessage(f); },
      [&ws](const std::string& m) { return ws.SendText(m).has_value(); });
  base::Logf("Client disconnected: {}", base::LogValue(addr));
}

void Server::handleBinaryFrameStream(const base::Context& ctx, http::WebSocket& ws) {
  const std::string addr = ws.RemoteAddr();
  base::Logf("Binary client connected: {}", base::LogValue(addr));
  ServeStream(
      *hub_, *capturer_, ctx, ws,
      [this](const capture::FramePtr& f) { return encoder_->BinaryMessage(f); },
      [&ws](const BinaryStreamMessage& m) { return ws.SendBinaryParts(m.Parts()).has_value(); });
  base::Logf("Binary client disconnected: {}", base::LogValue(addr));
}

std::unique_ptr<Server> NewServer(std::shared_ptr<capture::Capturer> capturer,
                                  std::shared_ptr<input::InputController> inputCtrl, int port,
                                  vlm::Router* vlmRouter, const imaging::Scaler* scaler) {
  return std::make_unique<Server>(std::move(capturer), std::move(inputCtrl), port, vlmRouter,
                                  scaler);
}

}  // namespace api
