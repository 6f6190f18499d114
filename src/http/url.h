#pragma once
// The small parts of URL handling the HTTP layer needs: splitting a request
// target, percent-decoding, query parameters, and escaping a path for a
// Location header. Plain functions, thread-safe.
//
//   http::ParseQuery("limit=5&q=a+b")  // {{"limit","5"},{"q","a b"}}

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Decodes %XX escapes (and, for query parts, '+' as a blank); nothing when an
// escape is malformed.
[[nodiscard]] std::optional<std::string> PercentDecode(std::string_view s, bool query = false);

// The name-value pairs of a query string, in order; malformed pairs are skipped.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

// A decoded path written back with escapes for the bytes a path cannot carry.
[[nodiscard]] std::string EscapePath(std::string_view path);

// The request target split into its decoded path and raw query. Origin form
// ("/a?b") and absolute form ("http://host/a?b", whose authority is returned)
// are accepted; anything else, or a malformed escape, gives nothing.
struct Target {
  std::string path;
  std::string rawQuery;
  std::string authority;  // only for the absolute form
};
[[nodiscard]] std::optional<Target> ParseTarget(std::string_view target);

}  // namespace http
