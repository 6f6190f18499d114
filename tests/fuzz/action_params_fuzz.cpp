// A command as the control channel, a body as POST /api/action and a list as the batch
// route receive them, each run through the one action path (bounds, guardrails, decode,
// execute) on an input controller over the headless desktop that does not sleep. The
// first byte chooses the entry point.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "api/action_messages.h"
#include "headless_input.h"
#include "input/action_service.h"
#include "input/guardrails.h"
#include "quiet_log.h"

namespace {

struct Path {
  fuzz::HeadlessInput input;
  std::unique_ptr<input::ActionGuardrails> guardrails = input::NewActionGuardrails("");
  input::ActionService service{*input.controller, guardrails.get()};
};

Path& Get() {
  static Path* path = new Path();
  return *path;
}

void Run(const input::ActionRequest& request) {
  (void)Get().service.Run(base::Context::Background(), request, "ws-control");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::QuietLog();
  Path& path = Get();
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      if (auto command = api::ParseCommandMessage(text))
        Run({.action = command->action, .params = command->params});
      break;
    case 1:
      if (auto request = api::ReadActionRequest(text)) Run(*request);
      break;
    default:
      if (auto batch = api::ReadActionBatch(text))
        for (const auto& request : *batch) Run(request);
      break;
  }
  path.input.desktop->ClearEvents();
  return 0;
}
