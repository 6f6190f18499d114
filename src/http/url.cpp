/*
 * Percent-decoding and the parsing built on it: ParseQuery splits on '&' and '=' and decodes each
 * side in query mode, while ParseTarget strips an optional scheme and authority, cuts off the raw
 * query and decodes the path in plain mode, so '+' stays '+'. EscapePath goes the other way,
 * escaping every byte a path cannot carry.
 */
#include "http/url.h"

namespace http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a byte that is not a hex digit, which PercentDecode treats as a malformed escape.
  return -1;
}

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // An escape needs two more characters: "%4" at the end fails, while "%2F" gives '/'.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Decoded bytes are taken as they are, so "%00" puts a NUL byte into the result.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && query) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Empty pairs from "&&" or a trailing '&' are skipped, and a pair without '=' gets an empty
    // value, so "a=1&&b" gives {"a","1"} and {"b",""}.
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto name = PercentDecode(pair.substr(0, eq), true);
    auto value = PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!name || !value) continue;
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    // Unreserved characters, the sub-delimiters and the path's own separators stay.
    if (Unreserved(c) || c == '/' || c == ':' || c == '@' || c == '!' || c == '$' || c == '&' ||
        c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' ||
        c == '=') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      // Each escaped byte becomes '%' and the upper-case hex digits of its high and low nibble, so
      // a space becomes "%20".
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::optional<Target> ParseTarget(std::string_view target) {
  Target t;
  if (!target.starts_with('/')) {
    const auto scheme = target.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    const std::string_view name = target.substr(0, scheme);
    if (name != "http" && name != "https" && name != "ws") return std::nullopt;
    target.remove_prefix(scheme + 3);
    const auto end = target.find_first_of("/?");
    t.authority = std::string(target.substr(0, end));
    target = end == std::string_view::npos ? std::string_view() : target.substr(end);
  }
  const auto q = target.find('?');
  if (q != std::string_view::npos) {
    t.rawQuery = std::string(target.substr(q + 1));
    target = target.substr(0, q);
  }
  auto path = PercentDecode(target);
  if (!path) return std::nullopt;
  t.path = path->empty() ? "/" : std::move(*path);
  return t;
}

}  // namespace http
