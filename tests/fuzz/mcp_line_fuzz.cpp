// Lines on the MCP server's standard input: the JSON-RPC messages as the engine reads,
// decodes and answers them, and the arguments of the input and shortcut tools as they
// read them, behind the guardrails, on the headless desktop. Each input is a whole
// session: the engine runs until the input ends.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/unique_fd.h"
#include "headless_input.h"
#include "input/approval_gateway.h"
#include "input/guardrails.h"
#include "mcp/action_tools.h"
#include "mcp/macos_tools.h"
#include "mcp/registry.h"
#include "mcp/server.h"
#include "quiet_log.h"

namespace {

struct Tools {
  fuzz::HeadlessInput input;
  std::shared_ptr<mcp::Registry> registry = mcp::NewRegistry();
  base::UniqueFd sink{::open("/dev/null", O_WRONLY | O_CLOEXEC)};

  Tools() {
    auto gateway = input::NewApprovalGateway(
        {.Guardrails = std::shared_ptr<input::ActionGuardrails>(input::NewActionGuardrails(""))});
    if (!mcp::RegisterActionTools(*registry, {.Input = input.controller, .Gateway = gateway}) ||
        !mcp::RegisterMacOSTools(*registry, {.Input = input.controller, .Gateway = gateway}))
      std::abort();
  }
};

Tools& Get() {
  static Tools* tools = new Tools();
  return *tools;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Tools& tools = Get();
  fuzz::QuietLog();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  base::UniqueFd in(fds[0]), out(fds[1]);
  // The whole input sits in the pipe before the engine reads: no writer thread.
  const int capacity = ::fcntl(out.Get(), F_SETPIPE_SZ, 1 << 20);
  if (capacity < 0 || static_cast<size_t>(capacity) < size) return 0;
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(out.Get(), data + done, size - done);
    if (n <= 0) return 0;
    done += static_cast<size_t>(n);
  }
  out.Reset();
  auto server = mcp::NewServer(tools.registry);
  server->SetIO(in.Get(), tools.sink.Get());
  (void)server->Run();
  tools.input.desktop->ClearEvents();
  return 0;
}
