#include "mcp/action_tools.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <variant>
#include <vector>

#include "input/action_service.h"
#include "mcp/args.h"

namespace mcp {
namespace {

using Json = nlohmann::json;

SchemaField IntField(std::string description, std::optional<Json> def = std::nullopt) {
  return {"integer", std::move(description), {}, std::move(def)};
}

// A tool's arguments as the action service reads them: the members of the tool's
// own record, read with Args; a member the record does not name reads as missing.
class ArgsParams final : public input::ParamsReader {
 public:
  ArgsParams(const Args& args, std::span<const std::string_view> members)
      : args_(args), members_(members) {}

  base::Result<void> ReadInt(std::string_view key, int& out) const override {
    return named(key) ? args_.Int(key, out) : base::Ok();
  }
  base::Result<void> ReadBool(std::string_view key, bool& out) const override {
    return named(key) ? args_.Bool(key, out) : base::Ok();
  }
  base::Result<void> ReadString(std::string_view key, std::string& out) const override {
    return named(key) ? args_.String(key, out) : base::Ok();
  }
  base::Result<void> ReadKey(std::string_view key, input::Key& out) const override {
    if (!named(key)) return base::Ok();
    auto code = static_cast<std::uint16_t>(out);
    PELKO_RETURN_IF_ERROR(args_.Uint16(key, code));
    out = static_cast<input::Key>(code);
    return base::Ok();
  }
  base::Result<void> ReadKeys(std::string_view key, std::vector<input::Key>& out) const override {
    if (!named(key)) return base::Ok();
    std::vector<std::uint16_t> codes(out.begin(), out.end());
    PELKO_RETURN_IF_ERROR(args_.Uint16s(key, codes));
    out.clear();
    for (const std::uint16_t code : codes) out.push_back(static_cast<input::Key>(code));
    return base::Ok();
  }

 private:
  bool named(std::string_view key) const {
    return std::find(members_.begin(), members_.end(), key) != members_.end();
  }

  const Args& args_;
  std::span<const std::string_view> members_;
};

// What a tool asks of the action service.
struct ToolAction {
  std::string_view approveAs;  // the gateway's name for it
  input::ActionKind action;
  std::string_view record;  // the argument record, as the decoder messages name it
  std::vector<std::string_view> members;
  // The one answer to arguments that do not decode or leave the record's list or
  // text empty; none: "invalid params: " and the decoder's message, empty values allowed.
  std::string_view required;
};

// The table from tool names to the service's actions.
const ToolAction& ActionOf(std::string_view tool) {
  using input::ActionKind;
  static const auto* table = new std::map<std::string_view, ToolAction>{
      {"click", {"click", ActionKind::kClick, "clickArgs", {"x", "y", "button"}, {}}},
      // Asks under "click": the gateway rates both alike. Reads no button.
      {"double_click", {"click", ActionKind::kDoubleClick, "doubleClickArgs", {"x", "y"}, {}}},
      {"type_text", {"type_text", ActionKind::kType, "typeTextArgs", {"text"}, "text is required"}},
      {"press_key", {"press_key", ActionKind::kKeyPress, "pressKeyArgs", {"key"}, {}}},
      {"hotkey", {"hotkey", ActionKind::kHotkey, "hotkeyArgs", {"keys"}, "keys array is required"}},
      {"scroll",
       {"scroll", ActionKind::kScroll, "scrollArgs", {"x", "y", "delta_x", "delta_y"}, {}}},
  };
  return table->at(tool);
}

// A text to type or a list of keys that is empty.
bool Empty(const input::Command& c) {
  if (const auto* t = std::get_if<input::TypeParams>(&c.params)) return t->text.empty();
  if (const auto* h = std::get_if<input::HotkeyParams>(&c.params)) return h->keys.empty();
  return false;
}

// The tool's arguments as the service's command, or the tool's answer to arguments it
// cannot use.
base::Result<input::Command> Decode(const ToolAction& a, std::string_view arguments) {
  const auto failed = [&](const base::Error& e) {
    return base::Fail(
        base::Error(a.required.empty() ? "invalid params: " + e.Text() : std::string(a.required)));
  };
  auto args = Args::Parse(arguments, a.record);
  if (!args) return failed(args.error());
  auto command = input::DecodeCommand(a.action, ArgsParams(*args, a.members));
  if (!command) return failed(command.error());
  if (!a.required.empty() && Empty(*command)) return failed(base::Error(""));
  return command;
}

std::vector<std::uint16_t> Codes(const std::vector<input::Key>& keys) {
  return {keys.begin(), keys.end()};
}

// The steps every approving input tool shares: the arguments decode before the
// gateway is asked; the service then takes the bounds, the gateway (under the
// tool's own action name, with the arguments as sent) and the input controller.
class ActionTool : public FixedTool {
 public:
  ActionTool(const ActionDeps& deps, std::string name, std::string description, RiskLevel risk)
      : FixedTool(std::move(name), std::move(description), CategoryAction, risk),
        deps_(deps),
        actions_(*deps_.Input, /*guardrails=*/nullptr, deps_.Gateway.get()),
        action_(ActionOf(Name())) {}

  base::Result<ToolResult> Execute(const base::Context& ctx, std::string_view arguments) override {
    auto command = Decode(action_, arguments);
    if (!command) return ErrorResult(command.error().Text());
    input::ToolCall call{.command = *std::move(command),
                         .approveAs = action_.approveAs,
                         .arguments = arguments.empty() ? std::nullopt : std::optional(arguments),
                         .reread = {}};
    if (takesReplacement()) {
      // Replacement arguments that do not decode, or leave nothing to act on, are
      // ignored: the call runs as sent.
      call.reread = [this](std::string_view replacement) -> std::optional<input::Command> {
        auto c = Decode(action_, replacement);
        if (!c) return std::nullopt;
        return *std::move(c);
      };
    }
    return answerActionCall(actions_.RunTool(ctx, call, "mcp"), Name() + " failed: ",
                            [this](const input::Command& c) { return table(c); });
  }

 protected:
  // The result of a done call, from the command that ran.
  virtual Json table(const input::Command& c) const = 0;
  // Whether the gateway's replacement arguments are acted on.
  virtual bool takesReplacement() const { return false; }

 private:
  ActionDeps deps_;
  input::ActionService actions_;
  const ToolAction& action_;
};

class ClickTool final : public ActionTool {
 public:
  explicit ClickTool(const ActionDeps& deps)
      : ActionTool(deps, "click", "在指定坐标执行鼠标点击", RiskMedium) {}

  ToolSchema InputSchema() const override {
    return {.Properties = {{"x", IntField("X coordinate")},
                           {"y", IntField("Y coordinate")},
                           {"button", IntField("Mouse button: 0=left, 1=right, 2=middle", 0)}},
            .Required = {"x", "y"}};
  }

 protected:
  Json table(const input::Command& c) const override {
    const auto& p = std::get<input::ClickParams>(c.params);
    return {{"button", p.button}, {"clicked", true}, {"x", p.x}, {"y", p.y}};
  }
};

class DoubleClickTool final : public ActionTool {
 public:
  explicit DoubleClickTool(const ActionDeps& deps)
      : ActionTool(deps, "double_click", "在指定坐标执行鼠标双击", RiskMedium) {}

  ToolSchema InputSchema() const override {
    return {.Properties = {{"x", IntField("X coordinate")}, {"y", IntField("Y coordinate")}},
            .Required = {"x", "y"}};
  }

 protected:
  Json table(const input::Command& c) const override {
    const auto& p = std::get<input::ClickParams>(c.params);
    return {{"double_clicked", true}, {"x", p.x}, {"y", p.y}};
  }
};

class TypeTextTool final : public ActionTool {
 public:
  explicit TypeTextTool(const ActionDeps& deps)
      : ActionTool(deps, "type_text", "模拟键盘输入文本（可能动态升级风险到 High）", RiskMedium) {}

  ToolSchema InputSchema() const override {
    return {.Properties = {{"text", {"string", "Text to type", {}, std::nullopt}}},
            .Required = {"text"}};
  }

 protected:
  // "length" counts the bytes of the text typed, the approver's replacement included.
  Json table(const input::Command& c) const override {
    return {{"length", std::get<input::TypeParams>(c.params).text.size()}, {"typed", true}};
  }
  bool takesReplacement() const override { return true; }
};

class PressKeyTool final : public ActionTool {
 public:
  explicit PressKeyTool(const ActionDeps& deps)
      : ActionTool(deps, "press_key", "模拟按下并释放单个按键", RiskMedium) {}

  ToolSchema InputSchema() const override {
    return {.Properties = {{"key", IntField("macOS CGKeyCode value")}}, .Required = {"key"}};
  }

 protected:
  Json table(const input::Command& c) const override {
    return {{"key", static_cast<std::uint16_t>(std::get<input::KeyParams>(c.params).key)},
            {"pressed", true}};
  }
};

class HotkeyTool final : public ActionTool {
 public:
  explicit HotkeyTool(const ActionDeps& deps)
      : ActionTool(deps, "hotkey", "模拟组合键（如 ⌘C、Ctrl+Z）", RiskMedium) {}

  ToolSchema InputSchema() const override {
    return {.Properties = {{"keys",
                            {"array",
                             "Array of macOS CGKeyCode values to press simultaneously",
                             {},
                             std::nullopt}}},
            .Required = {"keys"}};
  }

 protected:
  Json table(const input::Command& c) const override {
    return {{"keys", Codes(std::get<input::HotkeyParams>(c.params).keys)}, {"pressed", true}};
  }
};

class ScrollTool final : public ActionTool {
 public:
  explicit ScrollTool(const ActionDeps& deps)
      : ActionTool(deps, "scroll", "在指定位置执行鼠标滚动", RiskLow) {}

  ToolSchema InputSchema() const override {
    return {.Properties = {{"x", IntField("X coordinate for scroll position")},
                           {"y", IntField("Y coordinate for scroll position")},
                           {"delta_y",
                            IntField("Vertical scroll amount (negative = up, positive = down)")},
                           {"delta_x", IntField("Horizontal scroll amount (negative = left)", 0)}},
            .Required = {"x", "y", "delta_y"}};
  }

 protected:
  Json table(const input::Command& c) const override {
    const auto& p = std::get<input::ScrollParams>(c.params);
    return {
        {"delta_x", p.delta_x}, {"delta_y", p.delta_y}, {"scrolled", true}, {"x", p.x}, {"y", p.y}};
  }
};

// Reads the pointer; needs no approval and reads no arguments.
class MousePositionTool final : public FixedTool {
 public:
  explicit MousePositionTool(const ActionDeps& deps)
      : FixedTool("mouse_position", "获取当前鼠标光标位置", CategoryAction, RiskLow),
        deps_(deps),
        actions_(*deps_.Input) {}

  ToolSchema InputSchema() const override { return {}; }

  base::Result<ToolResult> Execute(const base::Context&, std::string_view) override {
    auto pos = actions_.GetMousePosition();
    if (!pos) return base::Fail(base::Wrap("get mouse position: ", pos.error()));
    ToolResult r;
    r.Content = {{"x", pos->x}, {"y", pos->y}};
    return r;
  }

 private:
  ActionDeps deps_;
  input::ActionService actions_;
};

}  // namespace

base::Result<input::ApprovalDecision> approveAction(const base::Context& ctx,
                                                    input::ApprovalGateway* gateway,
                                                    std::string_view actionType,
                                                    std::string_view arguments) {
  // The one check path of every action entry point; the gateway runs the guardrails.
  auto auth =
      input::AuthorizeAction(ctx, /*guardrails=*/nullptr, gateway, actionType,
                             arguments.empty() ? std::nullopt : std::optional(arguments), "mcp");
  switch (auth.result.status) {
    case input::ActionStatus::kDone:
      return input::ApprovalDecision{.approved = true, .modifiedParams = std::move(auth.params)};
    case input::ActionStatus::kRefused:
      return input::ApprovalDecision{.approved = false, .modifiedParams = {}};
    default:
      return base::Fail(base::Error(std::move(auth.result.error)));
  }
}

base::Result<ToolResult> answerActionCall(
    input::ToolOutcome out, std::string_view prefix,
    const std::function<nlohmann::json(const input::Command&)>& table) {
  using Status = input::ToolOutcome::Status;
  switch (out.status) {
    case Status::kDone:
      break;
    case Status::kInvalid:
      return ErrorResult(out.error.Text());
    case Status::kRefused:
      return ErrorResult(std::string(kDeniedText));
    case Status::kApproverFailed:
      return base::Fail(std::move(out.error));
    case Status::kFailed:
      return base::Fail(base::Wrap(prefix, std::move(out.error)));
  }
  ToolResult r;
  r.Content = table(out.command);
  return r;
}

base::Result<void> RegisterActionTools(Registry& registry, const ActionDeps& deps) {
  PELKO_RETURN_IF_ERROR(registry.Register(std::make_shared<ClickTool>(deps)));
  PELKO_RETURN_IF_ERROR(registry.Register(std::make_shared<DoubleClickTool>(deps)));
  PELKO_RETURN_IF_ERROR(registry.Register(std::make_shared<TypeTextTool>(deps)));
  PELKO_RETURN_IF_ERROR(registry.Register(std::make_shared<PressKeyTool>(deps)));
  PELKO_RETURN_IF_ERROR(registry.Register(std::make_shared<HotkeyTool>(deps)));
  PELKO_RETURN_IF_ERROR(registry.Register(std::make_shared<ScrollTool>(deps)));
  PELKO_RETURN_IF_ERROR(registry.Register(std::make_shared<MousePositionTool>(deps)));
  return base::Ok();
}

}  // namespace mcp
