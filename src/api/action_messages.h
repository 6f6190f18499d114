#pragma once
// The wire shapes of remote control: the body of POST "/api/action", the list of
// POST "/api/action/batch" and a command of "/ws/control". Each reads into the
// action service's request (input::ActionRequest): the action name and its
// parameters kept as raw JSON text, so that the guardrails and the decoder see the
// very bytes the client sent. Plain functions, thread-safe.
//
//   auto c = api::ParseCommandMessage(R"({"type":"command","action":"mouse_position"})");
//   // c->action == "mouse_position", no params

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "input/action_service.h"

namespace api {

// A command of the control channel: "type" is free and never read.
struct CommandMessage {
  std::string type;
  std::string action;
  // The raw JSON text of the action's parameters; nothing when absent.
  std::optional<std::string> params;
};

// A batch may hold at most 1000 actions.
inline constexpr std::size_t kMaxBatchActions = 1000;

// A control-channel message: exactly one JSON value, an object (or null, an empty
// command). Fails for anything else.
[[nodiscard]] base::Result<CommandMessage> ParseCommandMessage(std::string_view message);

// One JSON value, checked, as a request: an object, or null for an empty request.
[[nodiscard]] base::Result<input::ActionRequest> DecodeActionRequest(std::string_view value);

// The first JSON value of a body as a request; what follows it is ignored. Fails
// with the JSON reader's error text.
[[nodiscard]] base::Result<input::ActionRequest> ReadActionRequest(std::string_view body);

// The first JSON value of a body as a list of requests (null: none), all decoded.
// Fails with "invalid JSON array" for anything else, "batch too large: N actions, at
// most 1000" for a longer list.
[[nodiscard]] base::Result<std::vector<input::ActionRequest>> ReadActionBatch(
    std::string_view body);

}  // namespace api
