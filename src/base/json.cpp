/*
 * Writes nlohmann JSON values as compact text through one templated walk, Write, which recurses
 * through objects and arrays and passes strings and numbers to WriteString, WriteInteger and
 * WriteFloat. The walk is generic over its output: a std::string receives the text, while Counter
 * only adds up lengths. DumpOwned uses both, counting first over a const view and then writing
 * into a string reserved to that count. Only a non-const walk gives back the pages of long strings
 * as it copies them and then empties them.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/pages.h"
#include "base/text.h"

namespace base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that are written as they stand.
constexpr bool IsSafeASCII(unsigned char b) {
  return b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

// Counts what Write would write, so that the text can be allocated once.
struct Counter {
  std::size_t n = 0;
  void operator+=(char) { ++n; }
  void operator+=(std::string_view s) { n += s.size(); }
  void append(std::string_view s) { n += s.size(); }
  void append(std::string_view s, std::size_t pos, std::size_t count) {
    // Clamps like std::string::append: WriteFloat's append("125", 2, 3) counts min(3, 1) = 1 byte,
    // the same as the string would get.
    n += std::min(count, s.size() - pos);
  }
  void append(const char* b, const char* e) { n += static_cast<std::size_t>(e - b); }
  void append(std::size_t count, char) { n += count; }
};

// Strings from this size on are given back as they are written, when the value is given up.
constexpr std::size_t kGiveBackFrom = 1 << 20;

// `owned`: the string's own buffer when its pages may be given back as it is written.
template <typename Out>
void WriteString(Out& out, std::string_view s, char* owned = nullptr) {
  out += '"';
  std::size_t start = 0;
  std::size_t i = 0;
  std::size_t givenBack = 0;
  // Without an owned buffer the limit is npos, which i never reaches, so nothing is discarded.
  std::size_t nextGiveBack = owned ? kGiveBackFrom : std::string_view::npos;
  while (i < s.size()) {
    // The pending raw run is flushed before DiscardPages, because those bytes must already be
    // copied out when their pages are given back; start then begins again at i.
    if (i >= nextGiveBack) {
      out.append(s, start, i - start);
      start = i;
      DiscardPages(owned + givenBack, owned + i);
      givenBack = i;
      nextGiveBack = i + kGiveBackFrom;
    }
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
      // Pre-increment skips the escaped byte, so the next raw run starts after it.
      start = ++i;
      continue;
    }
    const auto [rune, size] = DecodeRune(s.substr(i));
    // Size 1 marks an invalid byte; a U+FFFD actually present in the text is three bytes and is
    // copied raw.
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

template <typename Out, typename T>
void WriteInteger(Out& out, T v) {
  // Holds any 64-bit value: at most 20 digits plus a sign.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

template <typename Out>
void WriteFloat(Out& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  // The shortest digits that read back to f, in exponent form: "-1.25e+21".
  char buf[40];
  // Without a precision, to_chars gives the shortest round-trip digits.
  const char* end = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific).ptr;
  const std::string_view sci(buf, end - buf);
  const double abs = std::fabs(f);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    // Go writes "1e-7" where printf style gives "1e-07"; "1e+21" stays.
    const std::size_t n = sci.size();
    // Only two-digit exponents match: "1e-07" becomes "1e-7", while "1.5e-300" has '-' at n-4 and
    // is kept as it is.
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
  // from_chars accepts a leading '-' but not '+', hence the strip above.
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
    out.append(digits, static_cast<std::size_t>(exp + 1), digits.size());
  }
}

// A non-const value is given up: its long strings are given back as they are written and
// then freed.
template <typename Out, typename J>
void Write(Out& out, J& v) {
  using nlohmann::detail::value_t;
  using Json = std::remove_const_t<J>;
  // DumpOwned's counting pass passes a const value, so it cannot empty strings before the writing
  // pass has copied them.
  constexpr bool kGiveUp = !std::is_const_v<J>;
  using Object =
      std::conditional_t<kGiveUp, typename Json::object_t, const typename Json::object_t>;
  using Array = std::conditional_t<kGiveUp, typename Json::array_t, const typename Json::array_t>;
  using String =
      std::conditional_t<kGiveUp, typename Json::string_t, const typename Json::string_t>;
  switch (v.type()) {
    case value_t::object: {
      out += '{';
      bool first = true;
      for (auto& [key, member] : v.template get_ref<Object&>()) {
        if (!first) out += ',';
        first = false;
        // Keys are always written from a copy-free view and never given back, only string values
        // are.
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
      for (auto& item : v.template get_ref<Array&>()) {
        if (!first) out += ',';
        first = false;
        Write(out, item);
      }
      out += ']';
      return;
    }
    case value_t::string: {
      auto& str = v.template get_ref<String&>();
      if constexpr (kGiveUp) {
        // After the text is copied out, swapping with an empty string frees the buffer, leaving
        // the value holding an empty string.
        if (str.size() >= kGiveBackFrom) {
          WriteString(out, str, str.data());
          typename Json::string_t().swap(str);
          return;
        }
      }
      WriteString(out, str);
      return;
    }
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
  // Reached only for a type value outside the listed cases.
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

void AppendString(std::string& out, std::string_view s) { WriteString(out, s); }
void AppendInteger(std::string& out, std::int64_t v) { WriteInteger(out, v); }
void Append(std::string& out, const nlohmann::ordered_json& value) { Write(out, value); }

// Taken by value, so the walk may consume it; the count lets the output be allocated once instead
// of growing beside a large value.
std::string DumpOwned(nlohmann::ordered_json value) {
  Counter size;
  Write(size, std::as_const(value));
  std::string out;
  out.reserve(size.n);
  Write(out, value);
  return out;
}

}  // namespace base::json
