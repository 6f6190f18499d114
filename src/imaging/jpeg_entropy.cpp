#include "imaging/jpeg_entropy.h"

namespace imaging::detail {
namespace {

// 32 bits of `data` from bit `at`, the first in the top bit.
inline uint32_t peek32(const uint8_t* data, uint64_t at) {
  uint64_t word;
  std::memcpy(&word, data + (at >> 3), 8);
  return static_cast<uint32_t>((__builtin_bswap64(word) << (at & 7)) >> 32);
}

}  // namespace

MCUReader::MCUReader(Table dcY, Table acY, Table dcC, Table acC)
    : dcY_(derive(dcY)), acY_(derive(acY)), dcC_(derive(dcC)), acC_(derive(acC)) {}

MCUReader::Decoder MCUReader::derive(Table t) {
  Decoder d;
  int code = 0, k = 0;
  for (int length = 1; length <= 16; ++length) {
    d.offset[length] = k - code;
    for (int i = 0; i < t.bits[length]; ++i, ++k, ++code) {
      d.huffval[k] = t.huffval[k];
      if (length <= kLook) {
        const int first = code << (kLook - length);
        for (int j = 0; j < (1 << (kLook - length)); ++j)
          d.look[first + j] = static_cast<uint16_t>(length << 8 | t.huffval[k]);
      }
    }
    d.maxcode[length] = t.bits[length] ? code - 1 : -1;
    code <<= 1;
  }
  d.maxcode[17] = 0x7FFFFFFF;
  return d;
}

int MCUReader::symbol(const Decoder& d, const uint8_t* data, uint64_t& at) {
  const uint32_t bits = peek32(data, at);
  if (const uint16_t hit = d.look[bits >> (32 - kLook)]; hit != 0) {
    at += hit >> 8;
    return hit & 0xFF;
  }
  for (int length = kLook + 1; length <= 16; ++length) {
    const auto code = static_cast<int32_t>(bits >> (32 - length));
    if (code <= d.maxcode[length]) {
      at += static_cast<uint64_t>(length);
      return d.huffval[code + d.offset[length]];
    }
  }
  return -1;
}

bool MCUReader::skipBlock(const Decoder& dc, const Decoder& ac, const uint8_t* data, uint64_t& at) {
  const int size = symbol(dc, data, at);
  if (size < 0 || size > 15) return false;
  at += static_cast<uint64_t>(size);
  for (int k = 1; k < 64; ++k) {
    const int rs = symbol(ac, data, at);
    if (rs < 0) return false;
    const int run = rs >> 4, bits = rs & 15;
    if (bits != 0) {
      k += run;
      at += static_cast<uint64_t>(bits);
    } else if (run == 15) {
      k += 15;
    } else {
      break;  // end of block
    }
  }
  return true;
}

uint64_t MCUReader::Skip(const uint8_t* data, uint64_t at) const {
  for (int b = 0; b < 4; ++b)
    if (!skipBlock(dcY_, acY_, data, at)) return 0;
  for (int b = 0; b < 2; ++b)
    if (!skipBlock(dcC_, acC_, data, at)) return 0;
  return at;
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

size_t UnstuffBytes(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  if (out.size() < in.size() + 8) out.resize(in.size() + 8 + 1024);
  uint8_t* o = out.data();
  const uint8_t* p = in.data();
  const uint8_t* end = in.data() + in.size();
  while (p < end) {
    const auto* ff =
        static_cast<const uint8_t*>(std::memchr(p, 0xFF, static_cast<size_t>(end - p)));
    const uint8_t* stop = ff ? ff + 1 : end;
    o = std::copy(p, stop, o);
    p = stop;
    if (ff && p < end && *p == 0x00) ++p;
  }
  return static_cast<size_t>(o - out.data());
}

}  // namespace imaging::detail
