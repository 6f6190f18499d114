#include "server/server.h"

#include <cstdio>

#include "base/log.h"
#include "imaging/scaler.h"
#include "input/guardrails.h"
#include "input/input_controller.h"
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
  auto inputCtrl = input::NewInputController();
  say("Input controller initialized");
  std::shared_ptr<vlm::Router> router = initVLM(flags.vlmConfigPath);
  auto guardrails = input::NewActionGuardrails("");
  say("Action guardrails initialized");
  [[maybe_unused]] imaging::Scaler scaler = imaging::NewScaler();
  // The pipeline, the monitor and the API server join here as they land.

  ShutdownSteps steps;
  steps.stopCapturer = [c = capture.capturer] { (void)c->Stop(); };
  if (capture.shm) steps.closeShm = [shm = capture.shm] { (void)shm->Close(); };
  steps.closeRouter = [router] { router->Close(); };
  waitForShutdown(std::move(steps));
  return 0;
}

}  // namespace server
