#include "base/json_fields.h"

#include <sstream>

#include "base/text.h"

namespace base::json {
namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is the reason.
std::string Reason(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

bool HasInvalidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto r = DecodeRune(s.substr(i));
    if (r.rune == U'\uFFFD' && r.size <= 1) return true;
    i += r.size;
  }
  return false;
}

}  // namespace

base::Result<nlohmann::ordered_json> Parse(std::string_view text) {
  try {
    if (HasInvalidUTF8(text)) return nlohmann::ordered_json::parse(ValidUTF8(text));
    return nlohmann::ordered_json::parse(text);
  } catch (const std::exception& e) {
    return base::Fail(base::Error(Reason(e)));
  }
}

base::Result<nlohmann::ordered_json> ParseFirst(std::string_view text) {
  try {
    std::istringstream in(HasInvalidUTF8(text) ? ValidUTF8(text) : std::string(text));
    nlohmann::ordered_json value;
    in >> value;
    return value;
  } catch (const std::exception& e) {
    return base::Fail(base::Error(Reason(e)));
  }
}

}  // namespace base::json
