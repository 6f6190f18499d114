#include "http/reply_head.h"

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <cstddef>
#include <string_view>

namespace http::detail {
namespace {

namespace bhttp = boost::beast::http;

void AppendStatusLine(std::string& out, int status) {
  std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (reason == "<unknown-status>") reason = "";
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason;
  out += "\r\n";
}

// Line breaks inside a field would start a new one, and clients refuse other control
// bytes: each becomes a blank (tabs may stay).
void AppendSanitized(std::string& out, std::string_view s) {
  const std::size_t from = out.size();
  out += s;
  std::replace_if(
      out.begin() + static_cast<std::ptrdiff_t>(from), out.end(),
      [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F; }, ' ');
}

// A field name is a token; a field whose name is not cannot be written and is left out.
bool IsToken(std::string_view name) {
  constexpr std::string_view kSeparators = "\"(),/:;<=>?@[\\]{}";
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && kSeparators.find(c) == std::string_view::npos;
  });
}

}  // namespace

std::string ReplyHead(int status, const Headers& headers) {
  std::string out;
  out.reserve(256);
  AppendStatusLine(out, status);
  for (const auto& [name, value] : headers) {
    if (!IsToken(name)) continue;
    out += name;
    out += ": ";
    AppendSanitized(out, value);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace http::detail
