#pragma once
// Go-style texts that the system prints: %q quoting, %v of integer lists,
// duration text and human byte sizes, plus the UTF-8 decoding they share; and
// the small string helpers every part uses (trimming, ASCII case folding,
// Unicode lower-casing). Plain functions, thread-safe.
//
//   base::Quote("a\"b\n")                   // "\"a\\\"b\\n\""
//   base::FormatList(std::vector{55, 8})    // "[55 8]"
//   base::FormatDuration(1500us)            // "1.5ms"
//   base::HumanSize(2047)                   // "2KB"
//   base::Trim(" a b\n")                    // "a b"
//   base::EqualFold("Content-Length", "content-length")  // true

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>

namespace base {

// One rune decoded from the front of a text, as Go's utf8.DecodeRune does: an
// empty text gives {U+FFFD, 0}; an invalid, truncated, overlong or surrogate
// sequence gives {U+FFFD, 1}, so decoding restarts at the next byte.
struct DecodedRune {
  char32_t rune;
  std::size_t size;
};
[[nodiscard]] DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 form of `r` (a valid code point) to `out`.
void AppendUTF8(std::string& out, char32_t r);

// The text between double quotes with Go's %q escapes: \" \\ \a \b \f \n \r \t \v;
// \xNN for other control bytes, DEL and each byte that is not valid UTF-8;
// \uNNNN or \UNNNNNNNN for other runes that are not printable (printable: the
// letters, marks, numbers, punctuation and symbols, and U+0020); everything
// else as it stands.
[[nodiscard]] std::string Quote(std::string_view s);

// The text with each byte that is not valid UTF-8 replaced by U+FFFD, one
// replacement per byte (runs of bad bytes are not merged).
[[nodiscard]] std::string ValidUTF8(std::string_view s);

// The text with each rune lower-cased by its simple Unicode mapping ("PELKO" -> "pelko",
// "ÉTÉ" -> "été", the Kelvin sign -> "k"); bytes that are not valid UTF-8 stay as they are.
[[nodiscard]] std::string ToLower(std::string_view s);

// The first `n` runes of `s` (a byte that is not valid UTF-8 counts as one), for log lines
// and errors that quote the start of a long outside text.
[[nodiscard]] std::string_view FirstRunes(std::string_view s, std::size_t n);

// The start of a long outside text for an error or a log line: `s` itself when it is the
// whole text and at most `keep` bytes; else its first `keep` bytes at most (never half a
// rune) followed by "… (N bytes)", N being `size`, the whole text's size, or by
// "… (more than N bytes)" when `exact` is false.
[[nodiscard]] std::string Excerpt(std::string_view s, std::size_t keep, std::uint64_t size,
                                  bool exact = true);
[[nodiscard]] inline std::string Excerpt(std::string_view s, std::size_t keep) {
  return Excerpt(s, keep, s.size());
}

// A base-10 integer with an optional sign and nothing around it, as Go's strconv.Atoi
// reads it ("+45", "-5"; not " 45", "4x" or a value beyond 64 bits); absent otherwise.
[[nodiscard]] std::optional<std::int64_t> Atoi(std::string_view s);

// ASCII white space: blank, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr std::string_view kASCIISpace = " \t\n\v\f\r";
// Blanks and tabs, HTTP's optional white space.
inline constexpr std::string_view kBlanks = " \t";

// `s` without the leading and trailing characters that are in `set`.
[[nodiscard]] std::string_view Trim(std::string_view s, std::string_view set = kASCIISpace);

// Whether `a` and `b` are equal with the ASCII letters compared without case
// (HTTP field names, tokens and host names); other bytes must match exactly.
[[nodiscard]] bool EqualFold(std::string_view a, std::string_view b);

// A time span as Go's time.Duration prints it: "0s", "1.5ms", "250µs",
// "2m31.123456789s", "1h0m0s", "-45s".
[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds d);

// A byte count for log lines: "%.1fMB" from 1048576 on, "%.0fKB" from 1024 on,
// else "%dB" (units of 1024).
[[nodiscard]] std::string HumanSize(std::int64_t n);

namespace detail {
void AppendDecimal(std::string& out, std::int64_t v);
void AppendDecimal(std::string& out, std::uint64_t v);
}  // namespace detail

// A list of integers as Go's %v prints it: "[55 8]", "[]".
template <std::ranges::input_range R>
requires std::integral<std::ranges::range_value_t<R>> &&
    (!std::same_as<std::ranges::range_value_t<R>, bool>) [[nodiscard]] std::string
    FormatList(R&& values) {
  using V = std::ranges::range_value_t<R>;
  std::string out = "[";
  bool first = true;
  for (const auto& v : values) {
    if (!first) out += ' ';
    first = false;
    if constexpr (std::signed_integral<V>) {
      detail::AppendDecimal(out, static_cast<std::int64_t>(v));
    } else {
      detail::AppendDecimal(out, static_cast<std::uint64_t>(v));
    }
  }
  out += ']';
  return out;
}

}  // namespace base
