#include "mcp/action_tools.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "input/action_service.h"
#include "mcp/args.h"

namespace mcp {
namespace {

using Json = nlohmann::json;

SchemaField IntField(std::string description, std::optional<Json> def = std::nullopt) {
  return {"integer", std::move(description), {}, std::move(def)};
}

// The steps every approving tool shares: a decoding failure ends the call before the
// gateway is asked; a refusal ends it before the input controller is touched.
class ActionTool : public FixedTool {
 public:
  ActionTool(ActionDeps deps, std::string name, std::string description, RiskLevel risk,
             std::string actionType)
      : FixedTool(std::move(name), std::move(description), CategoryAction, risk),
        deps_(std::move(deps)),
        actionType_(std::move(actionType)) {}

 protected:
  using Act = std::function<base::Result<Json>(input::InputController&,
                                               const std::optional<std::string>& modified)>;

  base::Result<ToolResult> approveThen(const base::Context& ctx, std::string_view arguments,
                                       const std::optional<std::string>& decodeFailure,
                                       const Act& act) const {
    if (decodeFailure) return ErrorResult(*decodeFailure);
    auto decision = approveAction(ctx, deps_.Gateway.get(), actionType_, arguments);
    if (!decision) return base::Fail(decision.error());
    if (!decision->approved) return ErrorResult(std::string(kDeniedText));
    auto done = act(*deps_.Input, decision->modifiedParams);
    if (!done) return base::Fail(base::Wrap(Name() + " failed: ", done.error()));
    ToolResult r;
    r.Content = std::move(*done);
    return r;
  }

 private:
  ActionDeps deps_;
  std::string actionType_;
};

// The bounds of the one action path (input::ActionService) for arguments shaped like
// that action's parameters: "invalid params: text of 10001 characters exceeds the limit
// of 10000"; nothing within them.
std::optional<std::string> Beyond(std::string_view action, std::string_view arguments) {
  auto bounds =
      input::CheckActionBounds({.action = std::string(action), .params = std::string(arguments)});
  if (bounds) return std::nullopt;
  return bounds.error().Text();
}

std::vector<input::Key> ToKeys(const std::vector<std::uint16_t>& codes) {
  std::vector<input::Key> keys;
  for (const std::uint16_t c : codes) keys.push_back(static_cast<input::Key>(c));
  return keys;
}

// The table of a done action, or the input controller's error.
base::Result<Json> Done(base::Result<void> acted, Json table) {
  if (!acted) return base::Fail(acted.error());
  return table;
}

// The first failure among the reads, as the invalid-params text.
template <typename... Reads>
std::optional<std::string> ReadAll(std::string_view arguments, std::string_view record,
                                   Reads&&... reads) {
  auto args = Args::Parse(arguments, record);
  if (!args) return "invalid params: " + args.error().Text();
  std::optional<std::string> failed;
  ((failed || (failed = [&]() -> std::optional<std::string> {
      if (auto r = reads(*args); !r) return "invalid params: " + r.error().Text();
      return std::nullopt;
    }())),
   ...);
  return failed;
}

class ClickTool final : public ActionTool {
 public:
  explicit ClickTool(ActionDeps deps)
      : ActionTool(std::move(deps), "click", "在指定坐标执行鼠标点击", RiskMedium, "click") {}

  ToolSchema InputSchema() const override {
    return {.Properties = {{"x", IntField("X coordinate")},
                           {"y", IntField("Y coordinate")},
                           {"button", IntField("Mouse button: 0=left, 1=right, 2=middle", 0)}},
            .Required = {"x", "y"}};
  }

  base::Result<ToolResult> Execute(const base::Context& ctx, std::string_view arguments) override {
    int x = 0, y = 0, button = 0;
    const auto failed = ReadAll(
        arguments, "clickArgs", [&](const Args& a) { return a.Int("x", x); },
        [&](const Args& a) { return a.Int("y", y); },
        [&](const Args& a) { return a.Int("button", button); });
    return approveThen(ctx, arguments, failed, [&](input::InputController& in, const auto&) {
      return Done(in.Click(x, y, static_cast<input::MouseButton>(button)),
                  {{"button", button}, {"clicked", true}, {"x", x}, {"y", y}});
    });
  }
};

class DoubleClickTool final : public ActionTool {
 public:
  // Asks under "click": the gateway rates both alike.
  explicit DoubleClickTool(ActionDeps deps)
      : ActionTool(std::move(deps), "double_click", "在指定坐标执行鼠标双击", RiskMedium, "click") {
  }

  ToolSchema InputSchema() const override {
    return {.Properties = {{"x", IntField("X coordinate")}, {"y", IntField("Y coordinate")}},
            .Required = {"x", "y"}};
  }

  base::Result<ToolResult> Execute(const base::Context& ctx, std::string_view arguments) override {
    int x = 0, y = 0;
    const auto failed = ReadAll(
        arguments, "doubleClickArgs", [&](const Args& a) { return a.Int("x", x); },
        [&](const Args& a) { return a.Int("y", y); });
    return approveThen(ctx, arguments, failed, [&](input::InputController& in, const auto&) {
      return Done(in.DoubleClick(x, y), {{"double_clicked", true}, {"x", x}, {"y", y}});
    });
  }
};

class TypeTextTool final : public ActionTool {
 public:
  explicit TypeTextTool(ActionDeps deps)
      : ActionTool(std::move(deps), "type_text", "模拟键盘输入文本（可能动态升级风险到 High）",
                   RiskMedium, "type_text") {}

  ToolSchema InputSchema() const override {
    return {.Properties = {{"text", {"string", "Text to type", {}, std::nullopt}}},
            .Required = {"text"}};
  }

  base::Result<ToolResult> Execute(const base::Context& ctx, std::string_view arguments) override {
    std::string text;
    std::optional<std::string> failed;
    if (auto args = Args::Parse(arguments, "typeTextArgs");
        !args || !args->String("text", text) || text.empty())
      failed = "text is required";
    else
      failed = Beyond("type", arguments);
    return approveThen(
        ctx, arguments, failed,
        [&](input::InputController& in, const std::optional<std::string>& modified) {
          // The approver may have changed the text; anything unreadable
          // leaves it as sent.
          std::string typed = text;
          if (modified) {
            std::string replacement;
            if (auto args = Args::Parse(*modified, "typeTextArgs");
                args && args->String("text", replacement) && !replacement.empty())
              typed = std::move(replacement);
          }
          return Done(in.Type(ctx, typed), {{"length", typed.size()}, {"typed", true}});
        });
  }
};

class PressKeyTool final : public ActionTool {
 public:
  explicit PressKeyTool(ActionDeps deps)
      : ActionTool(std::move(deps), "press_key", "模拟按下并释放单个按键", RiskMedium,
                   "press_key") {}

  ToolSchema InputSchema() const override {
    return {.Properties = {{"key", IntField("macOS CGKeyCode value")}}, .Required = {"key"}};
  }

  base::Result<ToolResult> Execute(const base::Context& ctx, std::string_view arguments) override {
    std::uint16_t key = 0;
    const auto failed =
        ReadAll(arguments, "pressKeyArgs", [&](const Args& a) { return a.Uint16("key", key); });
    return approveThen(ctx, arguments, failed, [&](input::InputController& in, const auto&) {
      return Done(in.KeyPress(static_cast<input::Key>(key)), {{"key", key}, {"pressed", true}});
    });
  }
};

class HotkeyTool final : public ActionTool {
 public:
  explicit HotkeyTool(ActionDeps deps)
      : ActionTool(std::move(deps), "hotkey", "模拟组合键（如 ⌘C、Ctrl+Z）", RiskMedium, "hotkey") {
  }

  ToolSchema InputSchema() const override {
    return {.Properties = {{"keys",
                            {"array",
                             "Array of macOS CGKeyCode values to press simultaneously",
                             {},
                             std::nullopt}}},
            .Required = {"keys"}};
  }

  base::Result<ToolResult> Execute(const base::Context& ctx, std::string_view arguments) override {
    std::vector<std::uint16_t> keys;
    std::optional<std::string> failed;
    if (auto args = Args::Parse(arguments, "hotkeyArgs");
        !args || !args->Uint16s("keys", keys) || keys.empty())
      failed = "keys array is required";
    else
      failed = Beyond("hotkey", arguments);
    return approveThen(ctx, arguments, failed, [&](input::InputController& in, const auto&) {
      return Done(in.Hotkey(ctx, ToKeys(keys)), {{"keys", keys}, {"pressed", true}});
    });
  }
};

class ScrollTool final : public ActionTool {
 public:
  explicit ScrollTool(ActionDeps deps)
      : ActionTool(std::move(deps), "scroll", "在指定位置执行鼠标滚动", RiskLow, "scroll") {}

  ToolSchema InputSchema() const override {
    return {.Properties = {{"x", IntField("X coordinate for scroll position")},
                           {"y", IntField("Y coordinate for scroll position")},
                           {"delta_y",
                            IntField("Vertical scroll amount (negative = up, positive = down)")},
                           {"delta_x", IntField("Horizontal scroll amount (negative = left)", 0)}},
            .Required = {"x", "y", "delta_y"}};
  }

  base::Result<ToolResult> Execute(const base::Context& ctx, std::string_view arguments) override {
    int x = 0, y = 0, dx = 0, dy = 0;
    const auto failed = ReadAll(
        arguments, "scrollArgs", [&](const Args& a) { return a.Int("x", x); },
        [&](const Args& a) { return a.Int("y", y); },
        [&](const Args& a) { return a.Int("delta_x", dx); },
        [&](const Args& a) { return a.Int("delta_y", dy); });
    return approveThen(ctx, arguments, failed, [&](input::InputController& in, const auto&) {
      return Done(in.Scroll(x, y, dx, dy),
                  {{"delta_x", dx}, {"delta_y", dy}, {"scrolled", true}, {"x", x}, {"y", y}});
    });
  }
};

// Reads the pointer; needs no approval and reads no arguments.
class MousePositionTool final : public FixedTool {
 public:
  explicit MousePositionTool(ActionDeps deps)
      : FixedTool("mouse_position", "获取当前鼠标光标位置", CategoryAction, RiskLow),
        deps_(std::move(deps)) {}

  ToolSchema InputSchema() const override { return {}; }

  base::Result<ToolResult> Execute(const base::Context&, std::string_view) override {
    auto pos = deps_.Input->GetMousePosition();
    if (!pos) return base::Fail(base::Wrap("get mouse position: ", pos.error()));
    ToolResult r;
    r.Content = {{"x", pos->x}, {"y", pos->y}};
    return r;
  }

 private:
  ActionDeps deps_;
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
