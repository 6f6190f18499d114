#pragma once
// mcp::Tool: the contract every MCP tool meets, the records it describes itself
// with, and mcp::ToolResult, what a successful Execute produced. A failure of the
// tool's own work (bad arguments, a refusal, nothing found) is a result marked as
// an error; a failure of a layer below is a returned error, which the engine answers
// with "Tool execution failed".
//
//   base::Result<mcp::ToolResult> r = tool.Execute(ctx, R"({"x":10,"y":20})");
//   if (r && r->IsError) ...   // the client sees "isError": true and r->Error

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace mcp {

// A label of the tool shown in logs; the approval gateway keeps its own table.
enum RiskLevel : int {
  RiskLow = 0,
  RiskMedium = 1,
  RiskHigh = 2,
};

using ToolCategory = std::string_view;
inline constexpr ToolCategory CategoryAction = "action";
inline constexpr ToolCategory CategoryMacOS = "macos";
inline constexpr ToolCategory CategoryPerception = "perception";

// One argument of a tool's schema.
struct SchemaField {
  std::string Type{};  // "integer", "string", "array"
  std::string Description{};
  std::vector<std::string> Enum{};          // left out when empty
  std::optional<nlohmann::json> Default{};  // left out when absent; a 0 is written
};

// The JSON schema of a tool's arguments.
struct ToolSchema {
  std::string Type = "object";
  // Written in ascending byte order of the names, whatever order they stand in here.
  std::vector<std::pair<std::string, SchemaField>> Properties{};
  std::vector<std::string> Required{};  // in the tool's order
};

// {"type", "properties", "required"}, the last two left out when empty.
[[nodiscard]] nlohmann::ordered_json ToJSON(const ToolSchema& schema);

// One entry of the tools/list answer.
struct ToolCapability {
  std::string Name;
  std::string Description;
  ToolSchema InputSchema;
};

[[nodiscard]] nlohmann::ordered_json ToJSON(const ToolCapability& capability);

struct ToolResult {
  // What the tool produced: as a rule an object (a key-value table, written with
  // its members in ascending name order), sometimes a string; null for nothing.
  nlohmann::json Content;
  bool IsError = false;
  std::string Error;        // the failure text when IsError
  nlohmann::json Metadata;  // never set, never read
};

// A result marked as an error with `text`.
[[nodiscard]] inline ToolResult ErrorResult(std::string text) {
  ToolResult r;
  r.IsError = true;
  r.Error = std::move(text);
  return r;
}

// Every tool: Name, Description, Category and Risk are constants; InputSchema has no
// side effects; Execute runs on the engine's thread, one call at a time, and returns
// exactly one of a result or an error.
class Tool {
 public:
  virtual ~Tool() = default;

  virtual ToolCategory Category() const = 0;
  virtual std::string Description() const = 0;
  // `arguments` is the raw JSON text of the call's "arguments" exactly as received,
  // empty when the call had none; `ctx` ends when the server stops.
  [[nodiscard]] virtual base::Result<ToolResult> Execute(const base::Context& ctx,
                                                         std::string_view arguments) = 0;
  virtual ToolSchema InputSchema() const = 0;
  virtual std::string Name() const = 0;
  virtual RiskLevel Risk() const = 0;
};

// The four constants of a tool, for the tools to derive from.
class FixedTool : public Tool {
 public:
  FixedTool(std::string name, std::string description, ToolCategory category, RiskLevel risk)
      : name_(std::move(name)),
        description_(std::move(description)),
        category_(category),
        risk_(risk) {}

  ToolCategory Category() const override { return category_; }
  std::string Description() const override { return description_; }
  std::string Name() const override { return name_; }
  RiskLevel Risk() const override { return risk_; }

 private:
  std::string name_;
  std::string description_;
  ToolCategory category_;
  RiskLevel risk_;
};

}  // namespace mcp
