#include "server/server.h"

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "api/server.h"
#include "base/log.h"
#include "base/thread.h"
#include "desktop/desktop.h"
#include "imaging/scaler.h"
#include "input/guardrails.h"
#include "input/input_controller.h"
#include "pipeline/monitor.h"
#include "server/flags.h"
#include "server/init_vlm.h"
#include "server/mcp_mode.h"
#include "server/permissions.h"
#include "server/process.h"
#include "server/shutdown.h"
#include "server/startup.h"

namespace server {

namespace {

[[noreturn]] void apiServerFailed(const base::Error& error) {
  base::Logf("API server error: {}", error.Text());
  exitProcess(1);
}

// Binds the API server on the calling thread, so that a port it cannot have ends the
// process before the endpoint list claims it, then serves on a thread of its own; a
// failure to serve ends the process. The destructor stops the server and joins the
// thread, so the server outlives its thread.
class ApiThread {
 public:
  explicit ApiThread(api::Server& server) : server_(server) {
    if (auto listening = server.Listen(); !listening) apiServerFailed(listening.error());
    auto thread = base::StartThread("api server", [&server] {
      if (auto served = server.Serve(); !served) apiServerFailed(served.error());
    });
    if (!thread) apiServerFailed(thread.error());
    thread_ = *std::move(thread);
  }
  ~ApiThread() {
    server_.Stop();
    thread_.join();
  }

 private:
  api::Server& server_;
  std::thread thread_;
};

}  // namespace

void printBanner() {
  say("╔═══════════════════════════════════════════════╗");
  say("║   Pelko Quorvane — Sablune Motor System       ║");
  say("╚═══════════════════════════════════════════════╝");
}

int main(int argc, char** argv) {
  cliFlags flags = parseFlags(argc, argv);
  endOnDisplayLoss();
  if (flags.mcpMode) runMCPServer(flags);
  printBanner();
  checkPermissions();

  CaptureParts capture = initCapture(flags, stdout);
  std::shared_ptr<input::InputController> inputCtrl = input::NewInputController();
  say("Input controller initialized");
  std::shared_ptr<vlm::Router> router = initVLM(flags.vlmConfigPath);
  auto guardrails = input::NewActionGuardrails("");
  say("Action guardrails initialized");
  PipelineParts pipe = initPipeline(capture.capturer);
  imaging::Scaler scaler = imaging::NewScaler();

  std::unique_ptr<api::Server> apiServer =
      api::NewServer(capture.capturer, inputCtrl, flags.port, router.get(), &scaler);
  apiServer->SetGuardrails(guardrails.get());
  apiServer->SetPipeline(pipe.pipeline.get(), pipe.extractor.get());
  std::shared_ptr<pipeline::Monitor> monitor;
  if (auto provider = router->ActiveProvider()) {
    monitor = pipeline::NewMonitor(capture.capturer, &scaler, std::move(provider));
    apiServer->SetMonitor(monitor.get());
    monitor->Start();
  }
  ApiThread serving(*apiServer);
  const int port = apiServer->Port();  // what -port=0 became
  printEndpoints(port);
  std::optional<BrowserOpener> opener;
  if (flags.openBrowser) opener.emplace(port);

  ShutdownSteps steps;
  if (monitor) steps.stopMonitor = [monitor] { monitor->Stop(); };
  steps.stopCapturer = [c = capture.capturer] { (void)c->Stop(); };
  steps.stopPipeline = [feeder = pipe.feeder.get(), p = pipe.pipeline] {
    feeder->Stop();
    p->Stop();
  };
  if (capture.shm)
    steps.closeShm = [&capture] {
      capture.frameWriter.reset();  // its subscription ends and its thread is joined first
      (void)capture.shm->Close();
    };
  steps.closeRouter = [router] { router->Close(); };
  const int status = waitForShutdown(std::move(steps));
  // Nothing still running may hold the process after "Bye!": not a connection in the
  // middle of a long action, nor any destructor that would wait for one.
  exitProcess(status);
}

}  // namespace server
