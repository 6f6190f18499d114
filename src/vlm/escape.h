#pragma once
// Escaping for what goes into a provider's request URL. Internal to vlm.

#include <string>
#include <string_view>

namespace vlm::detail {

// `s` as one URL path segment or query value: every byte but the unreserved ones
// (letters, digits, "-", ".", "_", "~") as %XX, so that nothing in it can end the
// segment, start a query or name another path.
[[nodiscard]] inline std::string EscapeComponent(std::string_view s) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace vlm::detail
