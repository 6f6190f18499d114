#include "server/server.h"

#include "base/log.h"
#include "server/flags.h"
#include "server/process.h"
#include "server/shutdown.h"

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
  // The start-up of the capture, input, model and API parts joins here as they land.
  waitForShutdown(ShutdownSteps{});
  return 0;
}

}  // namespace server
