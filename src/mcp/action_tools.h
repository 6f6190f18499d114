#pragma once
// The input tools: click, double_click, type_text, press_key, hotkey, scroll and
// mouse_position. Each decodes its arguments into the action service's command
// (input::ActionService, a table from tool names to its actions) and runs it there:
// all but mouse_position ask the approval gateway, under the tool's own action name,
// before the input controller is touched. They keep no state between calls.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "input/action_service.h"
#include "input/approval_gateway.h"
#include "input/input_controller.h"
#include "mcp/registry.h"

namespace mcp {

struct ActionDeps {
  std::shared_ptr<input::InputController> Input{};
  std::shared_ptr<input::ApprovalGateway> Gateway{};  // may be absent: nothing is asked
};

// The text of a refusal by the human approver.
inline constexpr std::string_view kDeniedText = "操作被人类审核员拒绝";

// Asks the gateway about `actionType` with the call's arguments exactly as sent and
// the source "mcp"; approved without asking when there is no gateway.
[[nodiscard]] base::Result<input::ApprovalDecision> approveAction(const base::Context& ctx,
                                                                  input::ApprovalGateway* gateway,
                                                                  std::string_view actionType,
                                                                  std::string_view arguments);

// A tool's answer to how the action service ran its call: the table of a done call
// (from the command that ran); the bounds' text and, for a refusal, kDeniedText as
// results marked as errors; the gateway's error unchanged; the input controller's
// error after `prefix`.
[[nodiscard]] base::Result<ToolResult> answerActionCall(
    input::ToolOutcome out, std::string_view prefix,
    const std::function<nlohmann::json(const input::Command&)>& table);

// Registers the seven tools in the order above.
[[nodiscard]] base::Result<void> RegisterActionTools(Registry& registry, const ActionDeps& deps);

}  // namespace mcp
