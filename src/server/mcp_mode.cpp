#include "server/mcp_mode.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "agent/ui_parser.h"
#include "base/log.h"
#include "base/thread.h"
#include "imaging/scaler.h"
#include "input/approval_gateway.h"
#include "input/guardrails.h"
#include "input/input_controller.h"
#include "mcp/action_tools.h"
#include "mcp/macos_tools.h"
#include "mcp/perception_tools.h"
#include "mcp/registry.h"
#include "mcp/server.h"
#include "mcp/shell_tool.h"
#include "server/init_vlm.h"
#include "server/process.h"
#include "server/shutdown.h"
#include "server/signals.h"
#include "server/startup.h"

namespace server {
namespace {

[[noreturn]] void fatal(const std::string& message) {
  base::LogLine(message);
  exitProcess(1);
}

// Standard output belongs to the protocol. Its descriptor moves to a private one for
// the engine, and descriptor 1 becomes standard error, so that whatever any part or
// library prints can never reach the agent.
int takeProtocolOutput() {
  const int protocol = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (protocol < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
    fatal("[MCP] Server error: cannot set up standard output");
  return protocol;
}

}  // namespace

void runMCPServer(const cliFlags& flags) {
  const int protocolOut = takeProtocolOutput();
  // A host that closed our output gets a logged write failure, not a dead process.
  signal(SIGPIPE, SIG_IGN);
  base::LogLine("[MCP] Starting Pelko Sablune MCP Server...");

  CaptureParts capture = initCapture(flags, stderr);
  std::shared_ptr<input::InputController> inputCtrl = input::NewInputController();
  auto scaler = std::make_shared<const imaging::Scaler>(imaging::NewScaler());
  std::shared_ptr<vlm::Router> router = initVLM(flags.vlmConfigPath);
  std::shared_ptr<vlm::Provider> provider = router->ActiveProvider();
  std::shared_ptr<input::ActionGuardrails> guardrails = input::NewActionGuardrails("");
  auto gateway = input::NewApprovalGateway({.Guardrails = guardrails,
                                            .Notifier = nullptr,
                                            .Timeout = std::chrono::seconds(60),
                                            .Enabled = true,
                                            .AutoMode = false,
                                            .AutoApproveList = {}});
  auto registry = mcp::NewRegistry();
  std::shared_ptr<agent::UIParser> parser =
      agent::NewUIParser(provider, *scaler, std::make_shared<agent::CoreAccessibility>());

  const mcp::PerceptionDeps perception{
      .Capturer = capture.capturer, .VLM = provider, .Scaler = scaler, .Parser = parser};
  for (auto registered :
       {mcp::RegisterPerceptionTools(*registry, perception),
        mcp::RegisterActionTools(*registry, {.Input = inputCtrl, .Gateway = gateway}),
        mcp::RegisterMacOSTools(*registry, {.Input = inputCtrl, .Gateway = gateway}),
        mcp::RegisterShellTools(*registry, {.Gateway = gateway})})
    if (!registered) fatal(registered.error().Text());

  const auto tools = registry->List();
  base::Logf("[MCP] Registered {} tools", tools.size());
  for (const auto& tool : tools)
    base::Logf("[MCP]   ├── {} ({}, risk={})", tool->Name(), tool->Category(),
               static_cast<int>(tool->Risk()));

  if (!routeSignals()) fatal("[MCP] Server error: cannot route signals");
  auto engine = mcp::NewServer(
      registry, {[protocolOut](mcp::Server& s) { s.SetIO(STDIN_FILENO, protocolOut); }});
  // Takes one signal and stops the engine; later signals stay in the pipe and change
  // nothing. It is never joined: the process ends by an explicit exit below, while the
  // thread may still be waiting.
  auto signalThread = base::StartThread("signals", [server = engine.get()] {
    if (displayLost()) return server->Stop();
    if (auto why = nextSignal()) {
      if (*why != kDisplayLost) base::LogLine("[MCP] Received shutdown signal");
      server->Stop();
    }
  });
  // Without it a signal cannot stop the engine: its default effect must end the process.
  if (!signalThread) {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t routed;
    sigemptyset(&routed);
    sigaddset(&routed, SIGINT);
    sigaddset(&routed, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &routed, nullptr);
    base::Logf("[MCP] No signal thread: {}", signalThread.error().Text());
  }

  auto end = engine->Run();
  // Only the stop's own cancellation is a normal end; a wrapped one is not.
  if (!end && !(end.error().IsCanceled() && end.error().Cause() == nullptr))
    fatal("[MCP] Server error: " + end.error().Text());
  base::LogLine("[MCP] Server stopped");
  exitProcess(displayLost() ? 1 : 0);
}

}  // namespace server
