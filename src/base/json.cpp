#include "base/json.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/text.h"

namespace base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that are written as they stand.
constexpr bool IsSafeASCII(unsigned char b) {
  return b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

void WriteString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (IsSafeASCII(b)) {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    const auto [rune, size] = DecodeRune(s.substr(i));
    if (rune == 0xFFFD && size == 1) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Line and paragraph separators end a line in JavaScript source.
    if (rune == 0x2028 || rune == 0x2029) {
      out.append(s, start, i - start);
      out += "\\u202";
      out += kHex[rune & 0xF];
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

template <typename T>
void WriteInteger(std::string& out, T v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void WriteFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  // The shortest digits that read back to f, in exponent form: "-1.25e+21".
  char buf[40];
  const char* end = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific).ptr;
  const std::string_view sci(buf, end - buf);
  const double abs = std::fabs(f);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    // Go writes "1e-7" where printf style gives "1e-07"; "1e+21" stays.
    const std::size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out += sci[n - 1];
    } else {
      out.append(sci);
    }
    return;
  }
  // Fixed notation from the same digits, so that no digit beyond the shortest
  // form appears (1e20 is "100000000000000000000").
  std::string_view rest = sci;
  if (rest.front() == '-') {
    out += '-';
    rest.remove_prefix(1);
  }
  const std::size_t e_pos = rest.find('e');
  std::string digits;
  for (char c : rest.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view exp_text = rest.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  const auto n = static_cast<int>(digits.size());
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (n <= exp + 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp + 1 - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exp + 1));
  }
}

template <typename Json>
void Write(std::string& out, const Json& v) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.template get_ref<const typename Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        WriteString(out, key);
        out += ':';
        Write(out, member);
      }
      out += '}';
      return;
    }
    case value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.template get_ref<const typename Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        Write(out, item);
      }
      out += ']';
      return;
    }
    case value_t::string:
      WriteString(out, v.template get_ref<const typename Json::string_t&>());
      return;
    case value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      WriteInteger(out, v.template get<typename Json::number_integer_t>());
      return;
    case value_t::number_unsigned:
      WriteInteger(out, v.template get<typename Json::number_unsigned_t>());
      return;
    case value_t::number_float:
      WriteFloat(out, v.template get<typename Json::number_float_t>());
      return;
    case value_t::null:
    case value_t::binary:
    case value_t::discarded:
      out += "null";
      return;
  }
  out += "null";
}

}  // namespace

std::string Dump(const nlohmann::json& value) {
  std::string out;
  Write(out, value);
  return out;
}

std::string Dump(const nlohmann::ordered_json& value) {
  std::string out;
  Write(out, value);
  return out;
}

}  // namespace base::json
