#pragma once
// api::Server: the HTTP/WebSocket front of the server mode. It owns one multiplexer with
// every route of the system behind the loopback and CORS rules (http::corsMiddleware),
// answers "/api/status", "/api/display" and "/api/capture/once" itself, streams frames on
// "/ws/frames" and "/ws/frames/binary", and serves the embedded dashboard at "/".
//
// The start-up builds it once, gives it its optional parts with the setters, binds with
// Listen and serves with Serve on a thread that it owns and joins after Stop. It holds the
// parts by reference (none is owned but its frame hub and frame encoder); the parts must
// outlive it. Fields are set before Listen and only read afterwards; handlers run
// concurrently on the connection threads.
//
//   auto server = api::NewServer(capturer, input, 8090, router, &scaler);
//   server->SetGuardrails(guardrails.get());
//   if (auto r = server->Listen(); !r) Fatal(r.error());  // before the port is announced
//   auto serving = base::StartThread("api", [&] {
//     if (auto r = server->Serve(); !r) Fatal(r.error());
//   });
//   ...
//   server->Stop();  // Serve returns; `serving` is joined after

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "capture/display_info.h"
#include "http/http.h"

namespace capture {
class Capturer;
}
namespace imaging {
class Scaler;
}
namespace input {
class ActionGuardrails;
class ActionService;
class InputController;
}  // namespace input
namespace pipeline {
class KeyframeExtractor;
class Monitor;
class Pipeline;
}  // namespace pipeline
namespace vlm {
class Router;
}
namespace http {
class HttpServer;
class ServeMux;
}  // namespace http

namespace api {

class AnalysisHandler;
class FrameEncoder;
class FrameFanout;
class Hub;

// The body of "/api/status", members in this order.
struct StatusResponse {
  std::string Status = "ok";
  std::string Uptime;  // duration text since Start began: "152.3ms", "1h0m2.5s"
  bool Capturing = false;
  capture::DisplayInfo Display;
  uint64_t FrameNo = 0;          // of the newest frame; 0 while there is none
  int64_t ConnectedClients = 0;  // frame-stream clients, not control clients
};

[[nodiscard]] nlohmann::ordered_json ToJSON(const StatusResponse& status);

class Server {
 public:
  // Use NewServer.
  Server(std::shared_ptr<capture::Capturer> capturer,
         std::shared_ptr<input::InputController> inputCtrl, int port, vlm::Router* vlmRouter,
         const imaging::Scaler* scaler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Optional parts, before Start; null means absent.
  void SetGuardrails(input::ActionGuardrails* guardrails);
  void SetPipeline(pipeline::Pipeline* pipeline, pipeline::KeyframeExtractor* keyframeExtractor);
  void SetMonitor(pipeline::Monitor* monitor);

  // Registers the routes (each condition evaluated once, now), logs "API server starting
  // on 127.0.0.1:PORT" and serves; returns only when serving ends, with the listener's
  // failure ("listen tcp 127.0.0.1:8090: bind: Address already in use"). Listen and then
  // Serve.
  [[nodiscard]] base::Result<void> Start();

  // Start in its two steps, so that a caller learns the bound address before serving.
  // Listen registers, logs and binds (port 0 takes a free port); Serve serves on the
  // calling thread until the listener fails, or until Stop (then without error).
  [[nodiscard]] base::Result<void> Listen();
  [[nodiscard]] base::Result<void> Serve();
  // Ends Serve: closes the listener, ends every connection (the streams leave their loops)
  // and waits for the handlers. Any thread, at any time: a Stop before or during Listen
  // makes Listen and Serve return without serving. The server mode never stops its server.
  void Stop();
  // "127.0.0.1:8090" with the bound port once listening; empty before.
  [[nodiscard]] std::string Addr() const;
  // The bound port once listening (what port 0 became); 0 before.
  [[nodiscard]] int Port() const;

  // The frame-stream clients, as "/api/status" counts them.
  [[nodiscard]] const Hub& hub() const { return *hub_; }

 private:
  // Every route, in the order of registration; parts built elsewhere come in through the
  // hooks.
  [[nodiscard]] base::Result<void> registerRoutes(http::ServeMux& mux);
  // Hooks for the parts built elsewhere; each registers nothing yet.
  void RegisterModelRoutes(http::ServeMux& mux);
  void RegisterControlRoute(http::ServeMux& mux);
  void RegisterActionRoutes(http::ServeMux& mux);
  void RegisterPipelineRoutes(http::ServeMux& mux);
  void RegisterHealthRoutes(http::ServeMux& mux);
  void RegisterMonitorRoutes(http::ServeMux& mux);
  // "/api/analyze" when the router has an active provider now; the analyzer keeps it.
  void RegisterAnalysisRoutes(http::ServeMux& mux);

  void handleStatus(const http::Request& r, http::ResponseWriter& w) const;
  void handleDisplayInfo(const http::Request& r, http::ResponseWriter& w) const;
  void handleCaptureOnce(const http::Request& r, http::ResponseWriter& w) const;
  // One stream client from its handshake until a send fails or `ctx` ends.
  void handleFrameStream(const base::Context& ctx, http::WebSocket& ws);
  void handleBinaryFrameStream(const base::Context& ctx, http::WebSocket& ws);

  const std::shared_ptr<capture::Capturer> capturer_;
  const std::shared_ptr<input::InputController> inputCtrl_;
  const int port_;
  const std::unique_ptr<Hub> hub_;
  vlm::Router* const vlmRouter_;
  const imaging::Scaler* const scaler_;
  input::ActionGuardrails* guardrails_ = nullptr;
  pipeline::Pipeline* pipeline_ = nullptr;
  pipeline::KeyframeExtractor* keyframeExtractor_ = nullptr;
  pipeline::Monitor* monitor_ = nullptr;
  std::unique_ptr<AnalysisHandler> analysis_;
  // The one action path of the action routes and the control channel, built with the
  // guardrails when the routes are registered.
  std::unique_ptr<input::ActionService> actions_;

  const std::unique_ptr<FrameEncoder> encoder_;
  // Sends every frame to the stream clients that can take it at once; after the encoder,
  // whose messages it sends, and stopped with the server's connections gone.
  const std::unique_ptr<FrameFanout> fanout_;
  std::chrono::steady_clock::time_point startTime_;
  std::unique_ptr<http::ServeMux> mux_;
  mutable std::mutex httpMu_;  // guards http_ and stopped_
  std::unique_ptr<http::HttpServer> http_;
  bool stopped_ = false;
};

// A server with those five parts, its own hub for the capturer, and no optional part.
// The input controller is required: the action routes act through it.
[[nodiscard]] std::unique_ptr<Server> NewServer(std::shared_ptr<capture::Capturer> capturer,
                                                std::shared_ptr<input::InputController> inputCtrl,
                                                int port, vlm::Router* vlmRouter,
                                                const imaging::Scaler* scaler);

}  // namespace api
