#pragma once
// The MCP mode: an MCP tool server on standard input and output for an agent host.

#include "server/flags.h"

namespace server {

// Builds capture, input, scaling, the model router, the guardrails, the approval gateway
// and the sixteen tools, serves the protocol on the main thread and ends the process:
// status 0 when the input ends or a signal stopped it, 1 on any other end.
[[noreturn]] void runMCPServer(const cliFlags& flags);

}  // namespace server
