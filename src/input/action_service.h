#pragma once
// input::ActionService: the one path every remote action takes, whatever carried
// it (the REST action routes, the control channel, the MCP tools), so that the
// entry points cannot drift apart. It knows no transport: a command is an action
// name and its parameters as raw JSON text, and the answer is an ActionResult
// that each entry point turns into its own reply.
//
//   bounds → guardrails → approval (optional) → decode → input controller
//
// - Bounds: what a request may ask at all (a smooth move's duration, the length
//   of a text to type, the keys of a combination). A request beyond them is
//   refused as kInvalid ("invalid params: ...") before anything else looks at it,
//   so nothing is audited and nothing is posted.
// - Guardrails: see the action name and the raw parameters, exactly
//   as given, under the caller's source name ("rest-api", "rest-api-batch",
//   "ws-control", "mcp"). A refusal is kRefused with their reason.
// - Approval: an optional ActionApprover asked after the guardrails allowed the
//   command (input::ApprovalGateway is one, and runs the guardrails itself). It
//   may refuse (kRefused), fail (kFailed) or replace the parameters.
// - Decode and execute: the parameters are read strictly (exact member names,
//   the last repeat wins, whole numbers within range; see base/json_fields.h) and
//   the action runs on the input controller to its end, or until `ctx` ends (the
//   client hung up, the server stops): then it stops at the next safe point, no
//   key or button left down, and fails with the context's error.
//
//   input::ActionService actions(*inputCtrl, guardrails);   // guardrails may be null
//   auto r = actions.Run(ctx, {.action = "click", .params = R"({"x":100,"y":200})"},
//                        "rest-api");
//   // r.status == input::ActionStatus::kDone: a left click at (100, 200)
//
// An agent's tool (src/mcp) decodes first, with DecodeCommand and its own argument
// reader, so that a call it cannot read is answered before anyone is asked; then
// RunTool takes the same bounds, the approver (under the tool's own name, with the
// call's arguments as sent) and the same execution:
//
//   decode (the tool's reader) → bounds → approval → input controller
//
// Thread-safe: commands from many threads run at once, as the controller allows.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "input/input_controller.h"
#include "input/key.h"

namespace input {

class ActionGuardrails;

// The service's unit of work from the remote entry points (the body of POST
// "/api/action", an item of a batch, a control-channel command): an action name and
// its raw parameters (nothing when absent).
struct ActionRequest {
  std::string action;
  std::optional<std::string> params;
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
  int duration_ms = 0;  // a smooth move without one takes 500 ms
};

struct TypeParams {
  std::string text;
};

struct HotkeyParams {
  std::vector<Key> keys;
  std::string shortcut;  // the named shortcut the keys stand for; empty: a plain chord
};

struct ScrollParams {
  int x = 0;
  int y = 0;
  int delta_x = 0;
  int delta_y = 0;
};

// A single key press; only an agent's tool asks for one.
struct KeyParams {
  Key key = KeyA;
};

// The actions the service performs. The remote entry points name the first seven
// ("click", "double_click", "move", "type", "hotkey", "scroll", "mouse_position");
// kKeyPress has no remote name.
enum class ActionKind {
  kClick,
  kDoubleClick,
  kMove,
  kType,
  kHotkey,
  kScroll,
  kMousePosition,
  kKeyPress
};

// A decoded action: its kind and the record of its parameters (none for
// kMousePosition; a ClickParams for kDoubleClick too, whose button is not used).
struct Command {
  ActionKind kind = ActionKind::kMousePosition;
  std::variant<std::monostate, ClickParams, MoveParams, TypeParams, HotkeyParams, ScrollParams,
               KeyParams>
      params;
};

// The members of one parameter record, as an entry point reads them: each brings
// its own reader (the REST routes read decoded JSON, the MCP tools their argument
// reader), so that its error texts stay its own while which action reads which
// member exists once. A member that is missing or null leaves `out` as it is.
class ParamsReader {
 public:
  virtual ~ParamsReader() = default;
  [[nodiscard]] virtual base::Result<void> ReadInt(std::string_view key, int& out) const = 0;
  [[nodiscard]] virtual base::Result<void> ReadBool(std::string_view key, bool& out) const = 0;
  [[nodiscard]] virtual base::Result<void> ReadString(std::string_view key,
                                                      std::string& out) const = 0;
  // A key code: a whole number 0..65535.
  [[nodiscard]] virtual base::Result<void> ReadKey(std::string_view key, Key& out) const = 0;
  // A list of key codes.
  [[nodiscard]] virtual base::Result<void> ReadKeys(std::string_view key,
                                                    std::vector<Key>& out) const = 0;
};

// Reads the members of `kind`'s record in their order, the first failure returned as
// the reader gives it: click and double_click "x", "y", "button"; move "x", "y",
// "smooth", "duration_ms"; type "text"; hotkey "keys"; scroll "x", "y", "delta_x",
// "delta_y"; a key press "key"; mouse_position nothing.
[[nodiscard]] base::Result<Command> DecodeCommand(ActionKind kind, const ParamsReader& params);

// The kind of a remote action name (matched exactly), nothing for another name.
[[nodiscard]] std::optional<ActionKind> RemoteAction(std::string_view name);

// What an action produced: only "mouse_position" produces data, the pointer position.
using CommandData = std::optional<MousePosition>;

// The bounds of one request. A smooth move may last at most a minute; a text to
// type may hold at most 10000 characters (counted as the controller types them:
// UTF-8 characters, an invalid byte counting as one; 40 to 99 ms each, so at most
// about 16 minutes); a key combination may hold at most 16 keys.
inline constexpr int kMaxMoveDurationMs = 60'000;
inline constexpr std::size_t kMaxTypeTextChars = 10'000;
inline constexpr std::size_t kMaxHotkeyKeys = 16;

enum class ActionStatus {
  kDone,     // ran to its end
  kInvalid,  // beyond the bounds: nothing checked, nothing posted
  kRefused,  // refused by the guardrails or the approver: nothing posted
  kFailed,   // parameters that do not decode, an unknown action, the approver's or the
             // input controller's error, or the context's end
};

struct ActionResult {
  ActionStatus status = ActionStatus::kDone;
  std::string error;  // empty when done
  CommandData data;   // when done

  [[nodiscard]] bool ok() const { return status == ActionStatus::kDone; }
};

// What an approver decided on a command that did not fail.
struct ApprovalVerdict {
  bool approved = false;
  std::string reason;  // why not; an empty reason reads "action denied by approver"
  // Replacement parameters (raw JSON) to run with instead of the given ones.
  std::optional<std::string> params;
};

// The step between the guardrails and the execution. Asked only for commands the
// guardrails allowed (or when the service has none); must return once decided or
// when `ctx` has ended. Implementations are thread-safe.
class ActionApprover {
 public:
  virtual ~ActionApprover() = default;
  [[nodiscard]] virtual base::Result<ApprovalVerdict> Approve(
      const base::Context& ctx, std::string_view action, std::optional<std::string_view> params,
      std::string_view source) = 0;
};

// What the checks decided: done (with the approver's replacement parameters, if it
// gave any), or kRefused / kFailed.
struct ActionAuthorization {
  ActionResult result;
  std::optional<std::string> params;  // the approver's replacement parameters
};

// The checks alone: the guardrails (when given), then the approver (when given). The
// one check path of every entry point; ActionService::Authorize calls it.
[[nodiscard]] ActionAuthorization AuthorizeAction(const base::Context& ctx,
                                                  ActionGuardrails* guardrails,
                                                  ActionApprover* approver, std::string_view action,
                                                  std::optional<std::string_view> params,
                                                  std::string_view source);

// An agent's tool call, as the MCP tools hand it to the service: the command the
// tool decoded (with DecodeCommand and its own reader), asked of the approver under
// the tool's own name (its risk class, description and audit entries are the
// tool's) with the call's arguments exactly as sent.
struct ToolCall {
  Command command;
  std::string_view approveAs;
  std::optional<std::string_view> arguments;  // nothing when the call sent none
  // Reads the approver's replacement arguments into the command to run instead;
  // nothing from it (or no function) leaves the command as decoded.
  std::function<std::optional<Command>(std::string_view replacement)> reread;
};

// How a tool call ended. The approver's error and the input controller's error are
// kept apart, as a tool answers them differently.
struct ToolOutcome {
  enum class Status {
    kDone,            // ran to its end: `command` is what ran, `data` what it produced
    kInvalid,         // beyond the bounds: nothing asked, nothing posted
    kRefused,         // the approver did not approve: nothing posted
    kApproverFailed,  // the approver's error: nothing posted
    kFailed,          // the input controller's error, or the context's end
  };
  Status status = Status::kDone;
  base::Error error{""};  // when not done
  Command command;
  CommandData data;
};

class ActionService {
 public:
  // `guardrails` null: no guardrail check; `approver` null: no approval step. Both,
  // and `inputCtrl`, must outlive the service. A caller whose approver runs the
  // guardrails itself (the approval gateway does) passes no guardrails here.
  explicit ActionService(InputController& inputCtrl, ActionGuardrails* guardrails = nullptr,
                         ActionApprover* approver = nullptr)
      : inputCtrl_(inputCtrl), guardrails_(guardrails), approver_(approver) {}

  // The whole path: bounds, guardrails, approval, decode, execute.
  [[nodiscard]] ActionResult Run(const base::Context& ctx, const ActionRequest& request,
                                 std::string_view source) const;

  // The checks alone (guardrails, then approval), for callers that decode and
  // execute in steps of their own (AuthorizeAction with this service's parts).
  using Authorization = ActionAuthorization;
  [[nodiscard]] Authorization Authorize(const base::Context& ctx, std::string_view action,
                                        std::optional<std::string_view> params,
                                        std::string_view source) const;

  // Decode and execute alone, bounds included, with no guardrail or approval step.
  [[nodiscard]] ActionResult Execute(const base::Context& ctx, const ActionRequest& request) const;

  // A tool call: bounds of the decoded command, then the checks under the tool's
  // name, then the command (or the approver's replacement, when `reread` reads one).
  [[nodiscard]] ToolOutcome RunTool(const base::Context& ctx, const ToolCall& call,
                                    std::string_view source) const;

  // The pointer position; no checks (it only reads).
  [[nodiscard]] base::Result<input::MousePosition> GetMousePosition() const;

  [[nodiscard]] InputController& Controller() const { return inputCtrl_; }

 private:
  InputController& inputCtrl_;
  ActionGuardrails* guardrails_;
  ActionApprover* approver_;
};

// Decodes the parameters for the action and runs it on `inputCtrl`, no bounds
// and no checks (ActionService::Execute adds the bounds). Actions: the remote ones
// (RemoteAction); "mouse_position" reads no parameters. Errors: "invalid click
// params: ..." or "invalid params: ..." for parameters that do not decode (absent
// ones included), "unknown action: NAME", otherwise the input controller's error
// unchanged. Nothing is posted for a command that fails to decode. Neither logs nor
// retries.
[[nodiscard]] base::Result<CommandData> executeCommand(const base::Context& ctx,
                                                       InputController& inputCtrl,
                                                       const ActionRequest& request);

// Runs a decoded command on `inputCtrl`: no bounds, no checks; the input
// controller's error unchanged.
[[nodiscard]] base::Result<CommandData> RunCommand(const base::Context& ctx,
                                                   InputController& inputCtrl,
                                                   const Command& command);

// Whether a request stays within the bounds: "invalid params: duration_ms 70000
// exceeds the limit of 60000", "invalid params: text of 10001 characters exceeds the
// limit of 10000", "invalid params: 17 keys exceed the limit of 16". Parameters that
// do not decode pass (the executor reports them).
[[nodiscard]] base::Result<void> CheckActionBounds(const ActionRequest& request);
// The same bounds for a decoded command.
[[nodiscard]] base::Result<void> CheckCommandBounds(const Command& command);

}  // namespace input
