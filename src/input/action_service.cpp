#include "input/action_service.h"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/json_decode.h"
#include "base/json_fields.h"
#include "base/raw_json.h"
#include "base/text.h"
#include "input/guardrails.h"

namespace input {
namespace {

// The same reader the guardrails decode parameters with, so that a repeated
// member or an odd number reads the same on both sides.
using Json = nlohmann::json;
namespace fields = base::json;

// Reads the parameter record as JSON: absent parameters are the reader's error
// for an empty text; null leaves every field at zero.
base::Result<Json> ParseParams(const std::optional<std::string>& raw, std::string_view record) {
  const std::string_view text = raw ? std::string_view(*raw) : std::string_view();
  if (auto checked = base::json::WholeJSONValue(text); !checked) return base::Fail(checked.error());
  auto decoded = base::json::Decode<Json>(text);
  if (!decoded) return base::Fail(decoded.error());
  Json v = *std::move(decoded);
  if (!v.is_null() && !v.is_object())
    return base::Fail(base::Errorf("cannot unmarshal {} into {}", fields::Describe(v), record));
  return v;
}

// The members of a decoded parameter record, read strictly under the record's name.
class JsonParams final : public ParamsReader {
 public:
  JsonParams(const Json& record, std::string_view name) : record_(record), name_(name) {}

  base::Result<void> ReadInt(std::string_view key, int& out) const override {
    return fields::ReadInt(record_, key, out, name_);
  }
  base::Result<void> ReadBool(std::string_view key, bool& out) const override {
    return fields::ReadBool(record_, key, out, name_);
  }
  base::Result<void> ReadString(std::string_view key, std::string& out) const override {
    return fields::ReadString(record_, key, out, name_);
  }
  base::Result<void> ReadKey(std::string_view key, Key& out) const override {
    auto code = static_cast<std::uint16_t>(out);
    PELKO_RETURN_IF_ERROR(fields::ReadInt(record_, key, code, name_));
    out = static_cast<Key>(code);
    return base::Ok();
  }
  // Key codes are unsigned 16-bit; anything else in the list, a null included
  // (which the guardrails cannot read either), is an error.
  base::Result<void> ReadKeys(std::string_view key, std::vector<Key>& out) const override {
    std::vector<std::uint16_t> codes;
    PELKO_RETURN_IF_ERROR(fields::ReadInts(record_, key, codes, name_));
    out.clear();
    for (const std::uint16_t code : codes) out.push_back(static_cast<Key>(code));
    return base::Ok();
  }

 private:
  const Json& record_;
  std::string_view name_;
};

// The name the remote entry points' errors give each record.
std::string_view RecordName(ActionKind kind) {
  switch (kind) {
    case ActionKind::kClick:
    case ActionKind::kDoubleClick:
      return "ClickParams";
    case ActionKind::kMove:
      return "MoveParams";
    case ActionKind::kType:
      return "TypeParams";
    case ActionKind::kHotkey:
      return "HotkeyParams";
    case ActionKind::kScroll:
      return "ScrollParams";
    case ActionKind::kKeyPress:
      return "KeyParams";
    case ActionKind::kMousePosition:
      break;
  }
  return "";
}

// A remote request's parameters decoded for `kind`; the errors without a prefix.
base::Result<Command> DecodeRemote(ActionKind kind, const std::optional<std::string>& raw) {
  if (kind == ActionKind::kMousePosition) return Command{.kind = kind, .params = {}};
  const std::string_view name = RecordName(kind);
  auto v = ParseParams(raw, name);
  if (!v) return base::Fail(v.error());
  return DecodeCommand(kind, JsonParams(*v, name));
}

base::Result<CommandData> Done(base::Result<void> r) {
  if (!r) return base::Fail(std::move(r).error());
  return CommandData();
}

// A smooth move without a duration takes 500 ms; any other value, a negative one
// too, passes unchanged.
int SmoothDuration(const MoveParams& p) { return p.duration_ms == 0 ? 500 : p.duration_ms; }

// Characters as the input controller types them: UTF-8, an invalid byte counting as one.
std::size_t CountChars(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty()) {
    text.remove_prefix(std::max<std::size_t>(base::DecodeRune(text).size, 1));
    ++n;
  }
  return n;
}

ActionResult Result(ActionStatus status, std::string error) {
  return {.status = status, .error = std::move(error), .data = {}};
}

ToolOutcome Outcome(ToolOutcome::Status status, base::Error error, Command command) {
  return {.status = status, .error = std::move(error), .command = std::move(command), .data = {}};
}

}  // namespace

std::optional<ActionKind> RemoteAction(std::string_view name) {
  if (name == "click") return ActionKind::kClick;
  if (name == "double_click") return ActionKind::kDoubleClick;
  if (name == "move") return ActionKind::kMove;
  if (name == "type") return ActionKind::kType;
  if (name == "hotkey") return ActionKind::kHotkey;
  if (name == "scroll") return ActionKind::kScroll;
  if (name == "mouse_position") return ActionKind::kMousePosition;
  return std::nullopt;
}

base::Result<Command> DecodeCommand(ActionKind kind, const ParamsReader& params) {
  Command c{.kind = kind, .params = {}};
  switch (kind) {
    case ActionKind::kClick:
    case ActionKind::kDoubleClick: {
      ClickParams p;
      PELKO_RETURN_IF_ERROR(params.ReadInt("x", p.x));
      PELKO_RETURN_IF_ERROR(params.ReadInt("y", p.y));
      PELKO_RETURN_IF_ERROR(params.ReadInt("button", p.button));
      c.params = p;
      break;
    }
    case ActionKind::kMove: {
      MoveParams p;
      PELKO_RETURN_IF_ERROR(params.ReadInt("x", p.x));
      PELKO_RETURN_IF_ERROR(params.ReadInt("y", p.y));
      PELKO_RETURN_IF_ERROR(params.ReadBool("smooth", p.smooth));
      PELKO_RETURN_IF_ERROR(params.ReadInt("duration_ms", p.duration_ms));
      c.params = p;
      break;
    }
    case ActionKind::kType: {
      TypeParams p;
      PELKO_RETURN_IF_ERROR(params.ReadString("text", p.text));
      c.params = std::move(p);
      break;
    }
    case ActionKind::kHotkey: {
      HotkeyParams p;
      PELKO_RETURN_IF_ERROR(params.ReadKeys("keys", p.keys));
      c.params = std::move(p);
      break;
    }
    case ActionKind::kScroll: {
      ScrollParams p;
      PELKO_RETURN_IF_ERROR(params.ReadInt("x", p.x));
      PELKO_RETURN_IF_ERROR(params.ReadInt("y", p.y));
      PELKO_RETURN_IF_ERROR(params.ReadInt("delta_x", p.delta_x));
      PELKO_RETURN_IF_ERROR(params.ReadInt("delta_y", p.delta_y));
      c.params = p;
      break;
    }
    case ActionKind::kKeyPress: {
      KeyParams p;
      PELKO_RETURN_IF_ERROR(params.ReadKey("key", p.key));
      c.params = p;
      break;
    }
    case ActionKind::kMousePosition:
      break;
  }
  return c;
}

base::Result<CommandData> RunCommand(const base::Context& ctx, InputController& inputCtrl,
                                     const Command& command) {
  switch (command.kind) {
    case ActionKind::kClick: {
      const auto& p = std::get<ClickParams>(command.params);
      return Done(inputCtrl.Click(p.x, p.y, static_cast<MouseButton>(p.button)));
    }
    case ActionKind::kDoubleClick: {
      const auto& p = std::get<ClickParams>(command.params);
      return Done(inputCtrl.DoubleClick(p.x, p.y));
    }
    case ActionKind::kMove: {
      const auto& p = std::get<MoveParams>(command.params);
      if (!p.smooth) return Done(inputCtrl.MoveTo(p.x, p.y));
      return Done(inputCtrl.MoveToSmooth(ctx, p.x, p.y, SmoothDuration(p)));
    }
    case ActionKind::kType:
      return Done(inputCtrl.Type(ctx, std::get<TypeParams>(command.params).text));
    case ActionKind::kHotkey: {
      const auto& p = std::get<HotkeyParams>(command.params);
      if (!p.shortcut.empty()) return Done(inputCtrl.Shortcut(ctx, p.shortcut, p.keys));
      return Done(inputCtrl.Hotkey(ctx, p.keys));
    }
    case ActionKind::kScroll: {
      const auto& p = std::get<ScrollParams>(command.params);
      return Done(inputCtrl.Scroll(p.x, p.y, p.delta_x, p.delta_y));
    }
    case ActionKind::kKeyPress:
      // A single key is a one-key chord, whose wait for the keyboard ends with `ctx`.
      return Done(inputCtrl.Hotkey(ctx, {std::get<KeyParams>(command.params).key}));
    case ActionKind::kMousePosition:
      break;
  }
  auto pos = inputCtrl.GetMousePosition();
  if (!pos) return base::Fail(std::move(pos).error());
  return CommandData(*pos);
}

base::Result<CommandData> executeCommand(const base::Context& ctx, InputController& inputCtrl,
                                         const ActionRequest& request) {
  const auto kind = RemoteAction(request.action);
  if (!kind) return base::Fail(base::Errorf("unknown action: {}", request.action));
  auto command = DecodeRemote(*kind, request.params);
  if (!command) {
    const std::string_view context =
        *kind == ActionKind::kClick ? "invalid click params: " : "invalid params: ";
    return base::Fail(base::Wrap(context, std::move(command).error()));
  }
  return RunCommand(ctx, inputCtrl, *command);
}

base::Result<void> CheckCommandBounds(const Command& command) {
  switch (command.kind) {
    case ActionKind::kMove: {
      const auto& p = std::get<MoveParams>(command.params);
      if (p.smooth && SmoothDuration(p) > kMaxMoveDurationMs) {
        return base::Fail(base::Errorf("invalid params: duration_ms {} exceeds the limit of {}",
                                       p.duration_ms, kMaxMoveDurationMs));
      }
      break;
    }
    case ActionKind::kType: {
      const std::size_t n = CountChars(std::get<TypeParams>(command.params).text);
      if (n > kMaxTypeTextChars) {
        return base::Fail(base::Errorf(
            "invalid params: text of {} characters exceeds the limit of {}", n, kMaxTypeTextChars));
      }
      break;
    }
    case ActionKind::kHotkey: {
      const std::size_t n = std::get<HotkeyParams>(command.params).keys.size();
      if (n > kMaxHotkeyKeys) {
        return base::Fail(
            base::Errorf("invalid params: {} keys exceed the limit of {}", n, kMaxHotkeyKeys));
      }
      break;
    }
    default:
      break;
  }
  return base::Ok();
}

base::Result<void> CheckActionBounds(const ActionRequest& request) {
  const auto kind = RemoteAction(request.action);
  if (!kind) return base::Ok();
  auto command = DecodeRemote(*kind, request.params);
  if (!command) return base::Ok();
  return CheckCommandBounds(*command);
}

ActionResult ActionService::Run(const base::Context& ctx, const ActionRequest& request,
                                std::string_view source) const {
  if (auto bounds = CheckActionBounds(request); !bounds)
    return Result(ActionStatus::kInvalid, bounds.error().Text());
  auto auth = Authorize(
      ctx, request.action,
      request.params ? std::optional<std::string_view>(*request.params) : std::nullopt, source);
  if (!auth.result.ok()) return std::move(auth.result);
  if (auth.params)
    return Execute(ctx, {.action = request.action, .params = std::move(auth.params)});
  return Execute(ctx, request);
}

ActionService::Authorization ActionService::Authorize(const base::Context& ctx,
                                                      std::string_view action,
                                                      std::optional<std::string_view> params,
                                                      std::string_view source) const {
  return AuthorizeAction(ctx, guardrails_, approver_, action, params, source);
}

ActionAuthorization AuthorizeAction(const base::Context& ctx, ActionGuardrails* guardrails,
                                    ActionApprover* approver, std::string_view action,
                                    std::optional<std::string_view> params,
                                    std::string_view source) {
  if (guardrails != nullptr) {
    auto decision = guardrails->CheckAction(action, params.value_or(""), source);
    if (!decision.allowed)
      return {.result = Result(ActionStatus::kRefused, std::move(decision.reason)), .params = {}};
  }
  if (approver == nullptr) return {};
  auto verdict = approver->Approve(ctx, action, params, source);
  if (!verdict)
    return {.result = Result(ActionStatus::kFailed, verdict.error().Text()), .params = {}};
  if (!verdict->approved) {
    std::string reason = std::move(verdict->reason);
    if (reason.empty()) reason = "action denied by approver";
    return {.result = Result(ActionStatus::kRefused, std::move(reason)), .params = {}};
  }
  return {.result = {}, .params = std::move(verdict->params)};
}

ActionResult ActionService::Execute(const base::Context& ctx, const ActionRequest& request) const {
  if (auto bounds = CheckActionBounds(request); !bounds)
    return Result(ActionStatus::kInvalid, bounds.error().Text());
  auto data = executeCommand(ctx, inputCtrl_, request);
  if (!data) return Result(ActionStatus::kFailed, data.error().Text());
  return {.status = ActionStatus::kDone, .error = {}, .data = *data};
}

ToolOutcome ActionService::RunTool(const base::Context& ctx, const ToolCall& call,
                                   std::string_view source) const {
  using Status = ToolOutcome::Status;
  if (auto bounds = CheckCommandBounds(call.command); !bounds)
    return Outcome(Status::kInvalid, std::move(bounds).error(), call.command);
  auto auth = Authorize(ctx, call.approveAs, call.arguments, source);
  switch (auth.result.status) {
    case ActionStatus::kDone:
      break;
    case ActionStatus::kRefused:
      return Outcome(Status::kRefused, base::Error(std::move(auth.result.error)), call.command);
    default:
      return Outcome(Status::kApproverFailed, base::Error(std::move(auth.result.error)),
                     call.command);
  }
  Command command = call.command;
  if (auth.params && call.reread) {
    if (auto replaced = call.reread(*auth.params)) command = *std::move(replaced);
  }
  auto data = RunCommand(ctx, inputCtrl_, command);
  if (!data) return Outcome(Status::kFailed, std::move(data).error(), std::move(command));
  return {.status = Status::kDone,
          .error = base::Error(""),
          .command = std::move(command),
          .data = *data};
}

base::Result<MousePosition> ActionService::GetMousePosition() const {
  return inputCtrl_.GetMousePosition();
}

}  // namespace input
