#include "imaging/jpeg_entropy.h"

namespace imaging::detail {
namespace {

// The natural index of each coefficient in zig-zag order.
constexpr int kZigZag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// A value's size category and its bits: negative values as value - 1, in `n` bits.
inline void putValue(BitWriter& out, const HuffmanCodes& table, int symbolHigh, int value) {
  const unsigned magnitude = static_cast<unsigned>(value < 0 ? -value : value);
  const int n = magnitude == 0 ? 0 : 32 - __builtin_clz(magnitude);
  const int symbol = symbolHigh | n;
  const uint64_t bits = static_cast<uint64_t>(value < 0 ? value - 1 : value) & ((1u << n) - 1);
  out.Put((uint64_t{table.code[symbol]} << n) | bits, table.size[symbol] + n);
}

}  // namespace

HuffmanCodes DeriveHuffmanCodes(const uint8_t bits[17], const uint8_t huffval[256]) {
  HuffmanCodes codes;
  uint32_t code = 0;
  int k = 0;
  for (int length = 1; length <= 16; ++length) {
    for (int i = 0; i < bits[length]; ++i, ++k) {
      codes.code[huffval[k]] = code++;
      codes.size[huffval[k]] = static_cast<uint8_t>(length);
    }
    code <<= 1;
  }
  return codes;
}

void CodeBlock(BitWriter& out, const int16_t* block, int& lastDC, const HuffmanCodes& dc,
               const HuffmanCodes& ac) {
  putValue(out, dc, 0, block[0] - lastDC);
  lastDC = block[0];
  int run = 0;
  for (int k = 1; k < 64; ++k) {
    const int v = block[kZigZag[k]];
    if (v == 0) {
      ++run;
      continue;
    }
    for (; run > 15; run -= 16) out.Put(ac.code[0xF0], ac.size[0xF0]);
    putValue(out, ac, run << 4, v);
    run = 0;
  }
  if (run > 0) out.Put(ac.code[0], ac.size[0]);
}

void StuffBytes(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  size_t marks = 0;
  for (const uint8_t *p = in.data(), *end = in.data() + in.size();
       (p = static_cast<const uint8_t*>(std::memchr(p, 0xFF, static_cast<size_t>(end - p)))); ++p)
    ++marks;
  out.resize(in.size() + marks);
  uint8_t* o = out.data();
  const uint8_t* p = in.data();
  const uint8_t* end = in.data() + in.size();
  while (p < end) {
    const auto* ff =
        static_cast<const uint8_t*>(std::memchr(p, 0xFF, static_cast<size_t>(end - p)));
    const uint8_t* stop = ff ? ff + 1 : end;
    o = std::copy(p, stop, o);
    if (ff) *o++ = 0x00;
    p = stop;
  }
}

}  // namespace imaging::detail
