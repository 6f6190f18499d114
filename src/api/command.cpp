#include "api/command.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "api/raw_json.h"
#include "base/json_decode.h"
#include "base/json_fields.h"

namespace api {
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
  if (auto checked = detail::WholeJSONValue(text); !checked) return base::Fail(checked.error());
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
                            std::vector<input::Key>& out) {
  std::vector<std::uint16_t> codes;
  PELKO_RETURN_IF_ERROR(fields::ReadInts(obj, key, codes, record));
  out.clear();
  for (std::uint16_t code : codes) out.push_back(static_cast<input::Key>(code));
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
  const detail::JSONKind kind = detail::KindOf(value);
  if (kind == detail::JSONKind::kNull) return base::Ok();
  if (kind != detail::JSONKind::kObject)
    return base::Fail(base::Errorf("cannot unmarshal {} into {}", detail::KindName(kind), record));
  for (const auto& m : detail::JSONMembers(value)) {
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

}  // namespace

base::Result<CommandData> executeCommand(input::InputController& inputCtrl,
                                         const CommandMessage& command) {
  const std::string& action = command.action;
  if (action == "click") {
    auto p = Decoded(DecodeClick(command.params), "invalid click params: ");
    if (!p) return base::Fail(p.error());
    return Done(inputCtrl.Click(p->x, p->y, static_cast<input::MouseButton>(p->button)));
  }
  if (action == "double_click") {
    auto p = Decoded(DecodeClick(command.params), "invalid params: ");
    if (!p) return base::Fail(p.error());
    return Done(inputCtrl.DoubleClick(p->x, p->y));
  }
  if (action == "move") {
    auto p = Decoded(DecodeMove(command.params), "invalid params: ");
    if (!p) return base::Fail(p.error());
    if (!p->smooth) return Done(inputCtrl.MoveTo(p->x, p->y));
    return Done(inputCtrl.MoveToSmooth(p->x, p->y, p->duration_ms == 0 ? 500 : p->duration_ms));
  }
  if (action == "type") {
    auto p = Decoded(DecodeType(command.params), "invalid params: ");
    if (!p) return base::Fail(p.error());
    return Done(inputCtrl.Type(p->text));
  }
  if (action == "hotkey") {
    auto p = Decoded(DecodeHotkey(command.params), "invalid params: ");
    if (!p) return base::Fail(p.error());
    return Done(inputCtrl.Hotkey(p->keys));
  }
  if (action == "scroll") {
    auto p = Decoded(DecodeScroll(command.params), "invalid params: ");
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

base::Result<CommandMessage> ParseCommandMessage(std::string_view message) {
  auto value = detail::WholeJSONValue(message);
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

}  // namespace api
