/*
 * Encodes bytes as standard base64 and decodes it strictly. EncodeTo turns each three input bytes
 * into four characters through the pair table and pads a one- or two-byte tail with '='. Encode
 * sizes the string with Base64Size and lets EncodeTo fill it in place. Decoding maps characters
 * through kDecode, takes clean groups of four in a fast loop, and sends the first group with
 * padding, a bad character or a short tail to a slower path that ends or fails.
 */
#include "base/base64.h"

#include <array>

namespace base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Every alphabet value is below 64, so this marker alone has one of the two top bits set, which
// the 0xC0 test in the decode loop relies on.
constexpr uint8_t kInvalid = 0xFF;

// Two output characters for each 12-bit group, so that three input bytes take
// two look-ups.
constexpr std::array<std::array<char, 2>, 4096> kPairs = [] {
  std::array<std::array<char, 2>, 4096> t{};
  for (unsigned i = 0; i < 4096; ++i) t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return t;
}();

constexpr std::array<uint8_t, 256> kDecode = [] {
  std::array<uint8_t, 256> t{};
  t.fill(kInvalid);
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}();

void EncodeTo(const uint8_t* src, std::size_t n, char* d) {
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3, d += 4) {
    // For "Man" (0x4D 0x61 0x6E), v is 0x4D616E: 0x4D6 gives 'T','W' and 0x16E gives 'F','u', so
    // the output is "TWFu".
    const uint32_t v = uint32_t{src[i]} << 16 | uint32_t{src[i + 1]} << 8 | src[i + 2];
    const auto& hi = kPairs[v >> 12];
    const auto& lo = kPairs[v & 0xFFF];
    d[0] = hi[0];
    d[1] = hi[1];
    d[2] = lo[0];
    d[3] = lo[1];
  }
  // One leftover byte yields two characters and "=="; two yield three characters and "=".
  if (const std::size_t rest = n - i; rest > 0) {
    const uint32_t v = uint32_t{src[i]} << 16 | (rest == 2 ? uint32_t{src[i + 1]} << 8 : 0);
    d[0] = kAlphabet[v >> 18];
    d[1] = kAlphabet[(v >> 12) & 63];
    d[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    d[3] = '=';
  }
}

std::string Encode(const uint8_t* src, std::size_t n) {
  // The lambda's own size argument is not trusted: g++ 12's library passes the
  // new capacity there, which can exceed the size asked for.
  const std::size_t size = Base64Size(n);
  std::string out;
  out.resize_and_overwrite(size, [&](char* d, std::size_t) {
    EncodeTo(src, n, d);
    return size;
  });
  return out;
}

Error Illegal(std::size_t offset) { return Errorf("illegal base64 data at input byte {}", offset); }

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> data) {
  return Encode(data.data(), data.size());
}

void Base64EncodeTo(std::span<const std::uint8_t> data, char* out) {
  EncodeTo(data.data(), data.size(), out);
}

std::string Base64Encode(std::string_view data) {
  return Encode(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  const std::size_t n = text.size();
  std::vector<std::uint8_t> out;
  // Each four characters give at most three bytes, so this is enough for the whole result.
  out.reserve(n / 4 * 3);
  auto at = [&](std::size_t i) { return kDecode[static_cast<unsigned char>(text[i])]; };
  std::size_t si = 0;
  while (true) {
    // Whole groups of four alphabet characters.
    for (; si + 4 <= n; si += 4) {
      const uint8_t a = at(si), b = at(si + 1), c = at(si + 2), d = at(si + 3);
      if ((a | b | c | d) & 0xC0) break;  // one of them is kInvalid
      const uint32_t v = uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6 | d;
      out.push_back(static_cast<uint8_t>(v >> 16));
      out.push_back(static_cast<uint8_t>(v >> 8));
      out.push_back(static_cast<uint8_t>(v));
    }
    if (si == n) return out;

    // A group with padding, a short group or a bad character; the offsets
    // match those Go reports.
    uint8_t group[4] = {};
    std::size_t len = 4;
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == n) {
        if (j == 0) return out;
        return Fail(Illegal(si - j));
      }
      const char in = text[si++];
      if (const uint8_t v = kDecode[static_cast<unsigned char>(in)]; v != kInvalid) {
        group[j] = v;
        continue;
      }
      // Padding may only stand in the third or fourth place of a group.
      if (in != '=' || j < 2) return Fail(Illegal(si - 1));
      // A '=' in third place needs a second '=' right after it.
      if (j == 2) {
        if (si == n) return Fail(Illegal(n));
        if (text[si] != '=') return Fail(Illegal(si - 1));
        ++si;
      }
      // Nothing may follow the padding.
      if (si < n) return Fail(Illegal(si));
      // This counts the characters before the padding: "QQ==" stops at j = 2 and yields one byte.
      len = j;
      break;
    }
    const uint32_t v =
        uint32_t{group[0]} << 18 | uint32_t{group[1]} << 12 | uint32_t{group[2]} << 6 | group[3];
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (len >= 3) out.push_back(static_cast<uint8_t>(v >> 8));
    if (len == 4) out.push_back(static_cast<uint8_t>(v));
    if (len < 4) return out;
  }
}

}  // namespace base
