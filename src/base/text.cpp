/*
 * Implements Go's text forms on top of one UTF-8 decoder. DecodeRune reads one sequence from the
 * front of a view. Quote, ValidUTF8, ToLower and FirstRunes walk their input by the size it
 * returns, so a bad byte is handled alone and the walk goes on at the next byte. FormatDuration
 * fills a fixed buffer from its end through FormatFraction and FormatInteger, which share the
 * remaining value by reference. ICU supplies character categories and lower-case mappings.
 */
#include "base/text.h"

#include <fmt/core.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

namespace base {
namespace {

constexpr char32_t kRuneError = 0xFFFD;
constexpr char kLowerHex[] = "0123456789abcdef";

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Go's unicode.IsPrint: categories L, M, N, P, S and the ASCII blank only.
bool IsPrint(char32_t r) {
  // ASCII is decided without ICU: only 0x20 through 0x7E are printable, so tab, newline and DEL
  // fall through to Quote's escapes.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  constexpr uint32_t kPrintable =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & kPrintable) != 0;
}

// Writes exactly `digits` hex digits, most significant first and zero-padded: v=0x7F with digits=4
// gives "007f".
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

// Writes the fraction of v (prec decimal digits) before `end`, dropping
// trailing zeros, and returns the new start and the integer part of v.
char* FormatFraction(char* end, uint64_t& v, int prec) {
  // `print` turns on at the first nonzero digit from the right, so trailing zeros are skipped but
  // inner ones kept. For v=1500000 and prec=6 only "5" is written and v becomes 1, which gives
  // "1.5ms".
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  // No dot when every digit was zero, so 2000000ns prints "2ms" rather than "2.000000ms".
  if (print) *--end = '.';
  return end;
}

// The do-while writes "0" for zero, which FormatDuration needs: 60s leaves 0 seconds, giving
// "1m0s".
char* FormatInteger(char* end, uint64_t v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  return end;
}

}  // namespace

// The byte count follows the code point's range; the lead byte holds the high bits and each
// following byte holds 6 bits. U+00E9 gives C3 A9.
void AppendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  constexpr DecodedRune kInvalid{kRuneError, 1};
  // The accepted range of the second byte excludes overlong forms (E0, F0),
  // surrogates (ED) and code points above U+10FFFF (F4).
  std::size_t size;
  unsigned char lo = 0x80, hi = 0xBF;
  // Bytes below C2 are continuation bytes, or C0 and C1, which could only start overlong two-byte
  // forms.
  if (b0 < 0xC2) {
    return kInvalid;
  } else if (b0 < 0xE0) {
    size = 2;
  } else if (b0 < 0xF0) {
    size = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 < 0xF5) {
    size = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  // A truncated sequence reports only its lead byte as bad (size 1), so the bytes after it are
  // decoded again.
  if (s.size() < size) return kInvalid;
  const auto b1 = static_cast<unsigned char>(s[1]);
  // Only the second byte has a narrowed range. E0 80 80 is overlong and fails here because 0x80 is
  // below 0xA0.
  if (b1 < lo || b1 > hi) return kInvalid;
  for (std::size_t i = 2; i < size; ++i) {
    if (!IsContinuation(static_cast<unsigned char>(s[i]))) return kInvalid;
  }
  char32_t r;
  if (size == 2) {
    r = (b0 & 0x1Fu) << 6;
  } else if (size == 3) {
    r = (b0 & 0x0Fu) << 12;
  } else {
    r = (b0 & 0x07u) << 18;
  }
  // Each continuation byte adds 6 bits below the lead byte's bits: E2 82 AC gives 0x2000 | 0x80 |
  // 0x2C = U+20AC.
  for (std::size_t i = 1; i < size; ++i) {
    r |= (static_cast<unsigned char>(s[i]) & 0x3Fu) << (6 * (size - 1 - i));
  }
  return {r, size};
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const auto [r, size] = DecodeRune(s);
    // Size 1 separates a bad byte from a real U+FFFD in the text (three bytes), which is printable
    // and copied as it stands.
    if (r == kRuneError && size == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      // Printable runes are copied as their original bytes, not encoded again.
      out.append(s.substr(0, size));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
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
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(size);
  }
  out += '"';
  return out;
}

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto [r, size] = DecodeRune(s);
    if (r == kRuneError && size == 1) {
      // Each bad byte becomes three bytes (EF BF BD), so the output can grow past the reserved
      // size.
      AppendUTF8(out, kRuneError);
    } else {
      out.append(s.substr(0, size));
    }
    s.remove_prefix(size);
  }
  return out;
}

std::string_view Trim(std::string_view s, std::string_view set) {
  const auto first = s.find_first_not_of(set);
  // An empty `s`, or one made only of `set` characters, gives an empty view. Otherwise
  // find_last_not_of cannot return npos.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(set) - first + 1);
}

bool EqualFold(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    // Only ASCII letters are folded; bytes from 0x80 up must match exactly, so "É" and "é" differ.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto [r, size] = DecodeRune(s);
    if (r == kRuneError && size == 1) {
      // u_tolower's simple mapping can change the byte length: the Kelvin sign (three bytes)
      // becomes "k" (one byte).
      out += s[0];
    } else {
      AppendUTF8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
    }
    s.remove_prefix(size);
  }
  return out;
}

std::string_view FirstRunes(std::string_view s, std::size_t n) {
  std::size_t end = 0;
  // Each step moves at least one byte, because the remaining view is never empty here.
  for (; n > 0 && end < s.size(); --n) end += DecodeRune(s.substr(end)).size;
  return s.substr(0, end);
}

std::string Excerpt(std::string_view s, std::size_t keep, std::uint64_t size, bool exact) {
  if (exact && s.size() <= keep && size == s.size()) return std::string(s);
  std::size_t end = std::min(keep, s.size());
  // Steps back over continuation bytes so that the cut lands on a rune's start. With keep=2, "aé"
  // (61 C3 A9) keeps "a", giving "a… (3 bytes)".
  if (end < s.size()) {
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  }
  return fmt::format("{}\u2026 ({}{} bytes)", s.substr(0, end), exact ? "" : "more than ", size);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Built from the end, as Go does; the magnitude is taken unsigned so that
  // the most negative value has one.
  std::array<char, 32> buf;
  char* const end = buf.data() + buf.size();
  char* w = end;
  const int64_t count = d.count();
  const bool negative = count < 0;
  uint64_t u = static_cast<uint64_t>(count);
  // For the most negative count, u becomes 2^63.
  if (negative) u = 0 - u;

  if (u == 0) return "0s";
  // Below one second the unit follows the magnitude. For u=250000 (prec 3), the fraction digits
  // are all zero, so the text is "250µs".
  if (u < 1'000'000'000) {
    *--w = 's';
    int prec;
    if (u < 1'000) {
      prec = 0;
      *--w = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      *--w = '\xB5';  // U+00B5 MICRO SIGN in UTF-8
      *--w = '\xC2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = FormatFraction(w, u, prec);
    w = FormatInteger(w, u);
  } else {
    *--w = 's';
    // Nine fraction digits, then seconds mod 60, minutes mod 60, and hours with no limit.
    // 151123456789ns gives "2m31.123456789s", and 3600s gives "1h0m0s".
    w = FormatFraction(w, u, 9);
    w = FormatInteger(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = FormatInteger(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = FormatInteger(w, u);
      }
    }
  }
  if (negative) *--w = '-';
  return std::string(w, end);
}

std::string HumanSize(std::int64_t n) {
  // printf rounds halves to even on the exact binary value, as Go's %.1f does.
  char buf[64];
  // Rounding can reach the next unit's size: 1048575 is 1023.999 KB and prints "1024KB".
  if (n >= 1048576) {
    std::snprintf(buf, sizeof buf, "%.1fMB", static_cast<double>(n) / 1048576);
  } else if (n >= 1024) {
    std::snprintf(buf, sizeof buf, "%.0fKB", static_cast<double>(n) / 1024);
  } else {
    std::snprintf(buf, sizeof buf, "%lldB", static_cast<long long>(n));
  }
  return buf;
}

namespace detail {

void AppendDecimal(std::string& out, std::int64_t v) {
  // 24 bytes hold the longest int64 (sign and 19 digits) or uint64 (20 digits).
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendDecimal(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace detail
std::optional<std::int64_t> Atoi(std::string_view s) {
  // from_chars takes a leading '-' but not a '+'.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    // Without this check "+-5" would pass, because from_chars takes the '-' left after the '+' is
    // stripped.
    if (s.starts_with('-')) return std::nullopt;
  }
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value beyond 64 bits sets result_out_of_range. Leading blanks or trailing text leave `end`
  // short of the view's end.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace base
