#pragma once
// The macOS tools: macos_shortcut runs one of twenty named shortcuts, open_url opens a
// URL or file with the desktop's default handler. Both ask the approval gateway first.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "input/approval_gateway.h"
#include "input/input_controller.h"
#include "input/key.h"
#include "mcp/registry.h"

namespace mcp {

struct MacOSDeps {
  std::shared_ptr<input::InputController> Input{};
  std::shared_ptr<input::ApprovalGateway> Gateway{};  // may be absent: nothing is asked
};

struct shortcutEntry {
  std::vector<input::Key> Keys;  // pressed as one combination, all but the last held
  RiskLevel Risk;                // as the gateway rates ActionName; not read at run time
  std::string Description;
  std::string ActionName;  // "macos_" and the shortcut's name
};

// The twenty shortcuts by name; built once, only read afterwards.
[[nodiscard]] const std::map<std::string, shortcutEntry, std::less<>>& shortcutTable();
// The shortcut names in the table's order.
[[nodiscard]] std::vector<std::string> shortcutNames();

// Registers macos_shortcut, then open_url.
[[nodiscard]] base::Result<void> RegisterMacOSTools(Registry& registry, const MacOSDeps& deps);

}  // namespace mcp
