#pragma once
// Remote-control commands and the one executor every action path ends in: the
// REST action routes and the control channel decode a command, show it to the
// guardrails, then hand it here. Parameters stay raw JSON text until the
// executor decodes them for the action, so the guardrails see exactly what
// runs. The executor decodes the way the guardrails do: exact member names, the
// last of repeated members, whole numbers only (a fraction or a value out of
// range is an error, never rounded or wrapped).
//
//   api::CommandMessage c{.action = "click", .params = R"({"x":100,"y":200})"};
//   auto data = api::executeCommand(inputCtrl, c);   // a left click at (100, 200)
//
// Plain functions; thread-safe as the input controller is.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "input/input_controller.h"
#include "input/key.h"

namespace api {

// A command of the control channel, and the executor's input.
struct CommandMessage {
  std::string type;  // free; never read
  std::string action;
  // The raw JSON text of the action's parameters; nothing when absent.
  std::optional<std::string> params;
};

// The body of POST "/api/action" and each item of a batch. Other keys are ignored.
struct ActionRequest {
  std::string action;
  std::optional<std::string> params;  // raw, as in CommandMessage
};

// Parameter records; missing members and nulls leave the zero values.
struct ClickParams {
  int x = 0;
  int y = 0;
  int button = 0;  // input::MouseButton
};

struct MoveParams {
  int x = 0;
  int y = 0;
  bool smooth = false;
  int duration_ms = 0;
};

struct TypeParams {
  std::string text;
};

struct HotkeyParams {
  std::vector<input::Key> keys;
};

struct ScrollParams {
  int x = 0;
  int y = 0;
  int delta_x = 0;
  int delta_y = 0;
};

// What a command produced: only "mouse_position" produces data, the pointer position.
using CommandData = std::optional<input::MousePosition>;

// Runs one command to its end (a smooth move takes its whole duration). Errors:
// "invalid click params: ..." or "invalid params: ..." for parameters that do
// not decode (absent ones included), "unknown action: NAME", otherwise the input
// controller's error unchanged. Nothing is posted for a command that fails to
// decode. Neither logs nor retries.
[[nodiscard]] base::Result<CommandData> executeCommand(input::InputController& inputCtrl,
                                                       const CommandMessage& command);

// A control-channel message: exactly one JSON value, an object (or null, an
// empty command). Fails for anything else.
[[nodiscard]] base::Result<CommandMessage> ParseCommandMessage(std::string_view message);

// One checked JSON value (api::detail::FirstJSONValue) as an ActionRequest: an
// object, or null for an empty request.
[[nodiscard]] base::Result<ActionRequest> DecodeActionRequest(std::string_view value);

}  // namespace api
