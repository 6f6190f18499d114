#include "mcp/macos_tools.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "desktop/desktop.h"
#include "input/action_service.h"
#include "mcp/action_tools.h"
#include "mcp/args.h"

namespace mcp {
namespace {

using Json = nlohmann::json;
using namespace input;

// The digit-row keys 3 and 4 have no named constant.
constexpr Key kKey3 = static_cast<Key>(20);
constexpr Key kKey4 = static_cast<Key>(21);

std::string Joined(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ' ';
    out += names[i];
  }
  return out + "]";
}

// Runs the shortcut's keys as the action service's key combination, asked of the
// gateway under the shortcut's own action name.
class MacOSShortcutTool final : public FixedTool {
 public:
  explicit MacOSShortcutTool(MacOSDeps deps)
      : FixedTool("macos_shortcut", "执行 macOS 系统快捷键（复制/粘贴/保存/切换应用等）",
                  CategoryMacOS, RiskMedium),
        deps_(std::move(deps)),
        actions_(*deps_.Input, /*guardrails=*/nullptr, deps_.Gateway.get()) {}

  ToolSchema InputSchema() const override {
    return {.Properties = {{"action", {"string", "Shortcut to execute", shortcutNames(), {}}}},
            .Required = {"action"}};
  }

  base::Result<ToolResult> Execute(const base::Context& ctx, std::string_view arguments) override {
    std::string action;
    if (auto args = Args::Parse(arguments, "shortcutArgs");
        !args || !args->String("action", action) || action.empty())
      return ErrorResult("action is required");
    const auto it = shortcutTable().find(action);
    if (it == shortcutTable().end())
      return ErrorResult(fmt::format("unknown shortcut: {} (use one of {})", base::Quote(action),
                                     Joined(shortcutNames())));
    const shortcutEntry& entry = it->second;
    const input::ToolCall call{
        .command = {.kind = ActionKind::kHotkey,
                    .params = HotkeyParams{.keys = entry.Keys, .shortcut = action}},
        .approveAs = entry.ActionName,
        .arguments = arguments.empty() ? std::nullopt : std::optional(arguments),
        .reread = {}};
    return answerActionCall(
        actions_.RunTool(ctx, call, "mcp"),
        fmt::format("shortcut {} failed: ", base::Quote(action)), [&](const Command&) -> Json {
          return {{"action", action}, {"description", entry.Description}, {"executed", true}};
        });
  }

 private:
  MacOSDeps deps_;
  ActionService actions_;
};

// Opens the target with the desktop's default handler: there is no Spotlight to type it
// into here, and typing it into whatever has the focus would be a different action.
class OpenURLTool final : public FixedTool {
 public:
  explicit OpenURLTool(MacOSDeps deps)
      : FixedTool("open_url", "用默认应用打开 URL 或文件路径", CategoryMacOS, RiskMedium),
        deps_(std::move(deps)) {}

  ToolSchema InputSchema() const override {
    return {
        .Properties = {{"target", {"string", "URL (https://...) or file path to open", {}, {}}}},
        .Required = {"target"}};
  }

  base::Result<ToolResult> Execute(const base::Context& ctx, std::string_view arguments) override {
    std::string target;
    if (auto args = Args::Parse(arguments, "openURLArgs");
        !args || !args->String("target", target) || target.empty())
      return ErrorResult("target is required");
    auto decision = approveAction(ctx, deps_.Gateway.get(), "open_url", arguments);
    if (!decision) return base::Fail(decision.error());
    if (!decision->approved) return ErrorResult(std::string(kDeniedText));
    if (auto opened = desktop::Get().OpenURL(target); !opened)
      return base::Fail(base::Wrap("open target: ", opened.error()));
    ToolResult r;
    r.Content = {{"method", "open"}, {"opened", true}, {"target", target}};
    return r;
  }

 private:
  MacOSDeps deps_;
};

}  // namespace

const std::map<std::string, shortcutEntry, std::less<>>& shortcutTable() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, shortcutEntry, std::less<>>();
    const auto add = [&](std::string name, std::vector<Key> keys, RiskLevel risk,
                         std::string description) {
      std::string action = "macos_" + name;
      t->emplace(std::move(name),
                 shortcutEntry{std::move(keys), risk, std::move(description), std::move(action)});
    };
    add("copy", {KeyCommand, KeyC}, RiskLow, "复制 (⌘C)");
    add("paste", {KeyCommand, KeyV}, RiskMedium, "粘贴 (⌘V)");
    add("cut", {KeyCommand, KeyX}, RiskMedium, "剪切 (⌘X)");
    add("select_all", {KeyCommand, KeyA}, RiskLow, "全选 (⌘A)");
    add("undo", {KeyCommand, KeyZ}, RiskMedium, "撤销 (⌘Z)");
    add("redo", {KeyCommand, KeyShift, KeyZ}, RiskMedium, "重做 (⇧⌘Z)");
    add("save", {KeyCommand, KeyS}, RiskMedium, "保存 (⌘S)");
    add("find", {KeyCommand, KeyF}, RiskLow, "查找 (⌘F)");
    add("close_window", {KeyCommand, KeyW}, RiskMedium, "关闭窗口 (⌘W)");
    add("minimize", {KeyCommand, KeyM}, RiskLow, "最小化 (⌘M)");
    add("hide", {KeyCommand, KeyH}, RiskLow, "隐藏 (⌘H)");
    add("fullscreen", {KeyControl, KeyCommand, KeyF}, RiskLow, "全屏 (⌃⌘F)");
    add("switch_app", {KeyCommand, KeyTab}, RiskMedium, "切换应用 (⌘Tab)");
    add("spotlight", {KeyCommand, KeySpace}, RiskMedium, "Spotlight 搜索 (⌘Space)");
    add("screenshot", {KeyCommand, KeyShift, kKey3}, RiskLow, "截屏 (⇧⌘3)");
    add("screenshot_region", {KeyCommand, KeyShift, kKey4}, RiskLow, "区域截屏 (⇧⌘4)");
    add("new_tab", {KeyCommand, KeyT}, RiskMedium, "新建标签 (⌘T)");
    add("close_tab", {KeyCommand, KeyW}, RiskMedium, "关闭标签 (⌘W)");
    add("back", {KeyCommand, KeyArrowLeft}, RiskLow, "后退 (⌘←)");
    add("forward", {KeyCommand, KeyArrowRight}, RiskLow, "前进 (⌘→)");
    return t;
  }();
  return *table;
}

std::vector<std::string> shortcutNames() {
  std::vector<std::string> names;
  for (const auto& [name, entry] : shortcutTable()) names.push_back(name);
  return names;
}

base::Result<void> RegisterMacOSTools(Registry& registry, const MacOSDeps& deps) {
  PELKO_RETURN_IF_ERROR(registry.Register(std::make_shared<MacOSShortcutTool>(deps)));
  PELKO_RETURN_IF_ERROR(registry.Register(std::make_shared<OpenURLTool>(deps)));
  return base::Ok();
}

}  // namespace mcp
