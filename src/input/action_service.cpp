#include "input/action_service.h"

#include <cstdint>
#include <limits>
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

std::string Field(std::string_view record, std::string_view key) {
  std::string f(record);
  f += '.';
  f += key;
  return f;
}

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

// Key codes are unsigned 16-bit; anything else in the list, a null included
// (which the guardrails cannot read either), is an error.
base::Result<void> ReadKeys(const Json& obj, const char* key, std::string_view record,
                            std::vector<Key>& out) {
  std::vector<std::uint16_t> codes;
  PELKO_RETURN_IF_ERROR(fields::ReadInts(obj, key, codes, record));
  out.clear();
  for (std::uint16_t code : codes) out.push_back(static_cast<Key>(code));
  return base::Ok();
}

base::Result<ClickParams> DecodeClick(const std::optional<std::string>& raw) {
  auto v = ParseParams(raw, "ClickParams");
  if (!v) return base::Fail(v.error());
  ClickParams p;
  if (v->is_object()) {
    PELKO_RETURN_IF_ERROR(fields::ReadInt(*v, "x", p.x, "ClickParams"));
    PELKO_RETURN_IF_ERROR(fields::ReadInt(*v, "y", p.y, "ClickParams"));
    PELKO_RETURN_IF_ERROR(fields::ReadInt(*v, "button", p.button, "ClickParams"));
  }
  return p;
}

base::Result<MoveParams> DecodeMove(const std::optional<std::string>& raw) {
  auto v = ParseParams(raw, "MoveParams");
  if (!v) return base::Fail(v.error());
  MoveParams p;
  if (v->is_object()) {
    PELKO_RETURN_IF_ERROR(fields::ReadInt(*v, "x", p.x, "MoveParams"));
    PELKO_RETURN_IF_ERROR(fields::ReadInt(*v, "y", p.y, "MoveParams"));
    PELKO_RETURN_IF_ERROR(fields::ReadBool(*v, "smooth", p.smooth, "MoveParams"));
    PELKO_RETURN_IF_ERROR(fields::ReadInt(*v, "duration_ms", p.duration_ms, "MoveParams"));
  }
  return p;
}

base::Result<TypeParams> DecodeType(const std::optional<std::string>& raw) {
  auto v = ParseParams(raw, "TypeParams");
  if (!v) return base::Fail(v.error());
  TypeParams p;
  if (v->is_object()) PELKO_RETURN_IF_ERROR(fields::ReadString(*v, "text", p.text, "TypeParams"));
  return p;
}

base::Result<HotkeyParams> DecodeHotkey(const std::optional<std::string>& raw) {
  auto v = ParseParams(raw, "HotkeyParams");
  if (!v) return base::Fail(v.error());
  HotkeyParams p;
  if (v->is_object()) PELKO_RETURN_IF_ERROR(ReadKeys(*v, "keys", "HotkeyParams", p.keys));
  return p;
}

base::Result<ScrollParams> DecodeScroll(const std::optional<std::string>& raw) {
  auto v = ParseParams(raw, "ScrollParams");
  if (!v) return base::Fail(v.error());
  ScrollParams p;
  if (v->is_object()) {
    PELKO_RETURN_IF_ERROR(fields::ReadInt(*v, "x", p.x, "ScrollParams"));
    PELKO_RETURN_IF_ERROR(fields::ReadInt(*v, "y", p.y, "ScrollParams"));
    PELKO_RETURN_IF_ERROR(fields::ReadInt(*v, "delta_x", p.delta_x, "ScrollParams"));
    PELKO_RETURN_IF_ERROR(fields::ReadInt(*v, "delta_y", p.delta_y, "ScrollParams"));
  }
  return p;
}

// A string member of a command, read from its raw text.
base::Result<void> ReadRawString(std::string_view raw, std::string_view field, std::string& out) {
  auto decoded = base::json::Decode<Json>(raw);
  if (!decoded) return base::Fail(decoded.error());
  const Json& v = *decoded;
  if (v.is_null()) return base::Ok();
  if (!v.is_string()) return base::Fail(fields::Mismatch(v, field, "", "string"));
  out = v.get<std::string>();
  return base::Ok();
}

// Fills `c` from the checked value `value`; "type" is read only for the control
// channel's record, where it must be a string like the rest.
base::Result<void> DecodeCommand(std::string_view value, std::string_view record, bool readType,
                                 CommandMessage& c) {
  const base::json::JSONKind kind = base::json::KindOf(value);
  if (kind == base::json::JSONKind::kNull) return base::Ok();
  if (kind != base::json::JSONKind::kObject)
    return base::Fail(
        base::Errorf("cannot unmarshal {} into {}", base::json::KindName(kind), record));
  for (const auto& m : base::json::JSONMembers(value)) {
    if (m.key == "action") {
      PELKO_RETURN_IF_ERROR(ReadRawString(m.value, Field(record, "action"), c.action));
    } else if (m.key == "params") {
      c.params = std::string(m.value);
    } else if (readType && m.key == "type") {
      PELKO_RETURN_IF_ERROR(ReadRawString(m.value, Field(record, "type"), c.type));
    }
  }
  return base::Ok();
}

template <typename Params>
base::Result<Params> Decoded(base::Result<Params> p, std::string_view context) {
  if (!p) return base::Fail(base::Wrap(context, std::move(p).error()));
  return p;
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

}  // namespace

base::Result<CommandData> executeCommand(const base::Context& ctx, InputController& inputCtrl,
                                         const ActionRequest& request) {
  const std::string& action = request.action;
  if (action == "click") {
    auto p = Decoded(DecodeClick(request.params), "invalid click params: ");
    if (!p) return base::Fail(p.error());
    return Done(inputCtrl.Click(p->x, p->y, static_cast<MouseButton>(p->button)));
  }
  if (action == "double_click") {
    auto p = Decoded(DecodeClick(request.params), "invalid params: ");
    if (!p) return base::Fail(p.error());
    return Done(inputCtrl.DoubleClick(p->x, p->y));
  }
  if (action == "move") {
    auto p = Decoded(DecodeMove(request.params), "invalid params: ");
    if (!p) return base::Fail(p.error());
    if (!p->smooth) return Done(inputCtrl.MoveTo(p->x, p->y));
    return Done(inputCtrl.MoveToSmooth(ctx, p->x, p->y, SmoothDuration(*p)));
  }
  if (action == "type") {
    auto p = Decoded(DecodeType(request.params), "invalid params: ");
    if (!p) return base::Fail(p.error());
    return Done(inputCtrl.Type(ctx, p->text));
  }
  if (action == "hotkey") {
    auto p = Decoded(DecodeHotkey(request.params), "invalid params: ");
    if (!p) return base::Fail(p.error());
    return Done(inputCtrl.Hotkey(ctx, p->keys));
  }
  if (action == "scroll") {
    auto p = Decoded(DecodeScroll(request.params), "invalid params: ");
    if (!p) return base::Fail(p.error());
    return Done(inputCtrl.Scroll(p->x, p->y, p->delta_x, p->delta_y));
  }
  if (action == "mouse_position") {
    auto pos = inputCtrl.GetMousePosition();
    if (!pos) return base::Fail(std::move(pos).error());
    return CommandData(*pos);
  }
  return base::Fail(base::Errorf("unknown action: {}", action));
}

base::Result<void> CheckActionBounds(const ActionRequest& request) {
  const std::string& action = request.action;
  if (action == "move") {
    auto p = DecodeMove(request.params);
    if (p && p->smooth && SmoothDuration(*p) > kMaxMoveDurationMs) {
      return base::Fail(base::Errorf("invalid params: duration_ms {} exceeds the limit of {}",
                                     p->duration_ms, kMaxMoveDurationMs));
    }
  } else if (action == "type") {
    auto p = DecodeType(request.params);
    if (p) {
      const std::size_t n = CountChars(p->text);
      if (n > kMaxTypeTextChars) {
        return base::Fail(base::Errorf(
            "invalid params: text of {} characters exceeds the limit of {}", n, kMaxTypeTextChars));
      }
    }
  } else if (action == "hotkey") {
    auto p = DecodeHotkey(request.params);
    if (p && p->keys.size() > kMaxHotkeyKeys) {
      return base::Fail(base::Errorf("invalid params: {} keys exceed the limit of {}",
                                     p->keys.size(), kMaxHotkeyKeys));
    }
  }
  return base::Ok();
}

base::Result<CommandMessage> ParseCommandMessage(std::string_view message) {
  auto value = base::json::WholeJSONValue(message);
  if (!value) return base::Fail(value.error());
  CommandMessage c;
  PELKO_RETURN_IF_ERROR(DecodeCommand(*value, "CommandMessage", /*readType=*/true, c));
  return c;
}

base::Result<ActionRequest> DecodeActionRequest(std::string_view value) {
  CommandMessage c;
  PELKO_RETURN_IF_ERROR(DecodeCommand(value, "ActionRequest", /*readType=*/false, c));
  return ActionRequest{.action = std::move(c.action), .params = std::move(c.params)};
}

base::Result<ActionRequest> ReadActionRequest(std::string_view body) {
  auto value = base::json::FirstJSONValue(body);
  if (!value) return base::Fail(std::move(value).error());
  return DecodeActionRequest(*value);
}

base::Result<std::vector<ActionRequest>> ReadActionBatch(std::string_view body) {
  const base::Error notAList("invalid JSON array");
  auto value = base::json::FirstJSONValue(body);
  if (!value) return base::Fail(notAList);
  const base::json::JSONKind kind = base::json::KindOf(*value);
  if (kind == base::json::JSONKind::kNull) return std::vector<ActionRequest>();
  if (kind != base::json::JSONKind::kArray) return base::Fail(notAList);
  const std::size_t n = base::json::CountJSONElements(*value);
  if (n > kMaxBatchActions) {
    return base::Fail(base::Errorf("batch too large: {} actions, at most {}", n, kMaxBatchActions));
  }
  std::vector<ActionRequest> items;
  items.reserve(n);
  for (std::string_view element : base::json::JSONElements(*value)) {
    auto item = DecodeActionRequest(element);
    if (!item) return base::Fail(notAList);
    items.push_back(std::move(*item));
  }
  return items;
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

base::Result<MousePosition> ActionService::GetMousePosition() const {
  return inputCtrl_.GetMousePosition();
}

}  // namespace input
