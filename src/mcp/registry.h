#pragma once
// mcp::Registry: the table of tools by name that the engine lists for tools/list and
// looks up for tools/call. Filled once at start-up, read afterwards. Thread-safe: a
// reader-writer lock guards the table and is released before a tool is asked anything.
//
//   mcp::Registry registry;
//   registry.Register(std::make_shared<ClickTool>(deps));
//   if (auto tool = registry.Get("click")) ...

#include <initializer_list>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "mcp/tool.h"

namespace mcp {

using ToolPtr = std::shared_ptr<Tool>;

class Registry {
 public:
  // Adds `tool` under its name. A second tool of the same name is a programming
  // error: "mcp: duplicate tool registration: %q", and the table is unchanged.
  [[nodiscard]] base::Result<void> Register(ToolPtr tool);
  // The tool registered under exactly `name` (case counts), or null.
  [[nodiscard]] ToolPtr Get(std::string_view name) const;
  // Every tool when no category is given, else those of the given categories; in no
  // fixed order.
  [[nodiscard]] std::vector<ToolPtr> List(
      std::initializer_list<ToolCategory> categories = {}) const;
  // One entry per registered tool, in List's order; empty for an empty registry.
  [[nodiscard]] std::vector<ToolCapability> Capabilities() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, ToolPtr> tools_;
};

[[nodiscard]] std::shared_ptr<Registry> NewRegistry();

}  // namespace mcp
