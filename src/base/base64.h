#pragma once
// Standard base64 (RFC 4648 alphabet, '=' padding), as Go's
// base64.StdEncoding, except that the decoder takes no line breaks.
// Plain functions, thread-safe.
//
//   std::string b64 = base::Base64Encode(jpeg);// every streamed frame
//   base::Result<std::vector<uint8_t>> raw = base::Base64Decode(b64);

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

[[nodiscard]] std::string Base64Encode(std::span<const std::uint8_t> data);
[[nodiscard]] std::string Base64Encode(std::string_view data);
// The base64 of `data` written at `out`, which has room for Base64Size(data.size()) bytes:
// for a caller that puts it inside a buffer of its own.
[[nodiscard]] constexpr std::size_t Base64Size(std::size_t n) { return (n + 2) / 3 * 4; }
void Base64EncodeTo(std::span<const std::uint8_t> data, char* out);

// Strict: only the standard alphabet, padding to a multiple of four, nothing
// after the padding. Fails with "illegal base64 data at input byte %d", the
// offset counted as Go counts it.
[[nodiscard]] Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

}  // namespace base
