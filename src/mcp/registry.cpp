/*
 * Keeps the tool table behind a reader-writer lock and turns tool descriptions into the JSON that
 * tools/list returns. Register takes the exclusive lock, while Get and List take the shared one
 * and hand out shared pointers. A tool's own methods are therefore called only outside the lock.
 */
#include "mcp/registry.h"

#include <algorithm>
#include <mutex>

#include "base/text.h"

namespace mcp {

nlohmann::ordered_json ToJSON(const ToolSchema& schema) {
  nlohmann::ordered_json out;
  out["type"] = schema.Type;
  if (!schema.Properties.empty()) {
    auto props = schema.Properties;
    // Properties are sorted by name on a copy, and ordered_json keeps insertion order, so the
    // listed schema is the same whatever order the tool declared its fields in.
    std::ranges::sort(props, {}, &std::pair<std::string, SchemaField>::first);
    nlohmann::ordered_json p = nlohmann::ordered_json::object();
    for (const auto& [name, field] : props) {
      nlohmann::ordered_json f;
      f["type"] = field.Type;
      f["description"] = field.Description;
      if (!field.Enum.empty()) f["enum"] = field.Enum;
      if (field.Default) f["default"] = *field.Default;
      p[name] = std::move(f);
    }
    out["properties"] = std::move(p);
  }
  if (!schema.Required.empty()) out["required"] = schema.Required;
  return out;
}

nlohmann::ordered_json ToJSON(const ToolCapability& capability) {
  nlohmann::ordered_json out;
  out["name"] = capability.Name;
  out["description"] = capability.Description;
  out["inputSchema"] = ToJSON(capability.InputSchema);
  return out;
}

base::Result<void> Registry::Register(ToolPtr tool) {
  std::string name = tool->Name();
  std::unique_lock lock(mu_);
  // A duplicate returns before emplace, so the first registration stays in the table.
  if (tools_.contains(name))
    return base::Fail(base::Error("mcp: duplicate tool registration: " + base::Quote(name)));
  tools_.emplace(std::move(name), std::move(tool));
  return base::Ok();
}

ToolPtr Registry::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  const auto it = tools_.find(std::string(name));
  return it == tools_.end() ? nullptr : it->second;
}

std::vector<ToolPtr> Registry::List(std::initializer_list<ToolCategory> categories) const {
  std::vector<ToolPtr> tools;
  {
    std::shared_lock lock(mu_);
    tools.reserve(tools_.size());
    for (const auto& [name, tool] : tools_) tools.push_back(tool);
  }
  // Filtering runs on the copied pointers after the lock is released, so Category is asked without
  // the lock held; an empty category list returns every tool.
  if (categories.size() == 0) return tools;
  std::erase_if(tools, [&](const ToolPtr& t) {
    return std::ranges::find(categories, t->Category()) == categories.end();
  });
  return tools;
}

std::vector<ToolCapability> Registry::Capabilities() const {
  std::vector<ToolCapability> caps;
  for (const ToolPtr& tool : List()) {
    ToolCapability c;
    c.Name = tool->Name();
    c.Description = tool->Description();
    c.InputSchema = tool->InputSchema();
    caps.push_back(std::move(c));
  }
  return caps;
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

}  // namespace mcp
