#include "server/server.h"

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "api/server.h"
#include "base/log.h"
#include "desktop/desktop.h"
#include "imaging/scaler.h"
#include "input/guardrails.h"
#include "input/input_controller.h"
#include "pipeline/monitor.h"
#include "server/flags.h"
#include "server/init_vlm.h"
#include "server/process.h"
#include "server/shutdown.h"
#include "server/startup.h"

namespace server {

void printBanner() {
  say("╔═══════════════════════════════════════════════╗");
  say("║   Pelko Quorvane — Sablune Motor System       ║");
  say("╚═══════════════════════════════════════════════╝");
}

int main(int argc, char** argv) {
  cliFlags flags = parseFlags(argc, argv);
  if (flags.mcpMode) {
    base::LogLine("MCP mode is not built yet");
    exitProcess(1);
  }
  printBanner();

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
  std::thread([server = apiServer.get()] {
    if (auto served = server->Start(); !served) {
      base::Logf("API server error: {}", served.error().Text());
      exitProcess(1);
    }
  }).detach();  // serves until the process ends
  printEndpoints(flags.port);
  if (flags.openBrowser) {
    std::thread([port = flags.port] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (auto opened = desktop::Get().OpenURL(fmt::format("http://localhost:{}", port)); !opened)
        base::Logf("Warning: failed to open browser: {}", opened.error().Text());
    }).detach();
  }

  ShutdownSteps steps;
  if (monitor) steps.stopMonitor = [monitor] { monitor->Stop(); };
  steps.stopCapturer = [c = capture.capturer] { (void)c->Stop(); };
  steps.stopPipeline = [feeder = pipe.feeder.get(), p = pipe.pipeline] {
    feeder->Stop();
    p->Stop();
  };
  if (capture.shm) steps.closeShm = [shm = capture.shm] { (void)shm->Close(); };
  steps.closeRouter = [router] { router->Close(); };
  waitForShutdown(std::move(steps));
  return 0;
}

}  // namespace server
