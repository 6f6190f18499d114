#pragma once
// Raw JSON: a value kept as its exact text. The action service keeps a command's
// parameters this way, undecoded, so that the guardrails and the executor read
// the very same bytes; the MCP argument reader decodes one member at a time
// from it. A text is checked without being built (nothing is allocated that
// grows with it), then cut into its parts. Plain functions, thread-safe.
//
//   auto v = base::json::FirstJSONValue(R"( {"action":"click","params":{"x":1}} more)");
//   // *v == R"({"action":"click","params":{"x":1}})"
//   for (const auto& m : base::json::JSONMembers(*v)) ...
//   // {"action", R"("click")"}, {"params", R"({"x":1})"}

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::json {

// The first JSON value of `text`, white space before it skipped; what follows
// it is not looked at. Fails with the JSON reader's error text ("parse error at
// line 1, column 1: syntax error while parsing value - invalid literal; ...").
[[nodiscard]] base::Result<std::string_view> FirstJSONValue(std::string_view text);

// `text` as exactly one JSON value, white space around it allowed.
[[nodiscard]] base::Result<std::string_view> WholeJSONValue(std::string_view text);

// The rest works on a value that one of the two above returned.

enum class JSONKind { kNull, kBool, kNumber, kString, kArray, kObject };

[[nodiscard]] JSONKind KindOf(std::string_view value);

// "null", "bool", "number", "string", "array" or "object".
[[nodiscard]] std::string_view KindName(JSONKind kind);

struct JSONMember {
  std::string key;         // decoded
  std::string_view value;  // raw
};

// The members of an object in their order, a repeated key as often as it appears.
[[nodiscard]] std::vector<JSONMember> JSONMembers(std::string_view object);

// The elements of an array, raw, and their number (counted without storing them).
[[nodiscard]] std::vector<std::string_view> JSONElements(std::string_view array);
[[nodiscard]] std::size_t CountJSONElements(std::string_view array);

}  // namespace base::json
