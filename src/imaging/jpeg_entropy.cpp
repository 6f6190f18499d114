#include "imaging/jpeg_entropy.h"

namespace imaging::detail {
// Reads bits from a position on: the next ones always at the top of a 64-bit word with at
// least 32 of them there, so that a code and its value bits are taken in one step.
class MCUReader::Bits {
 public:
  Bits(const uint8_t* data, uint64_t at) : data_(data), at_(at) { fill(); }

  uint64_t At() const { return at_; }
  uint32_t Peek(int n) const { return static_cast<uint32_t>(word_ >> (64 - n)); }
  void Take(int n) {
    word_ <<= n;
    left_ -= n;
    at_ += static_cast<uint64_t>(n);
    if (left_ < 32) fill();
  }

 private:
  void fill() {
    uint64_t word;
    std::memcpy(&word, data_ + (at_ >> 3), 8);
    word_ = __builtin_bswap64(word) << (at_ & 7);
    left_ = 64 - static_cast<int>(at_ & 7);
  }

  const uint8_t* data_;
  uint64_t at_;
  uint64_t word_ = 0;
  int left_ = 0;
};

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
          d.look[first + j] =
              static_cast<uint16_t>((length + (t.huffval[k] & 15)) << 8 | t.huffval[k]);
      }
    }
    d.maxcode[length] = t.bits[length] ? code - 1 : -1;
    code <<= 1;
  }
  d.maxcode[17] = 0x7FFFFFFF;
  return d;
}

namespace {

// The next symbol, its code and value bits taken; -1 for no code.
template <typename Decoder, typename Bits>
inline int nextSymbol(const Decoder& d, Bits& bits, int look) {
  if (const uint16_t hit = d.look[bits.Peek(look)]; hit != 0) {
    bits.Take(hit >> 8);
    return hit & 0xFF;
  }
  for (int length = look + 1; length <= 16; ++length) {
    const auto code = static_cast<int32_t>(bits.Peek(length));
    if (code <= d.maxcode[length]) {
      const int symbol = d.huffval[code + d.offset[length]];
      bits.Take(length + (symbol & 15));
      return symbol;
    }
  }
  return -1;
}

}  // namespace

bool MCUReader::skipBlock(const Decoder& dc, const Decoder& ac, Bits& bits) {
  const int size = nextSymbol(dc, bits, kLook);
  if (size < 0 || size > 15) return false;
  for (int k = 1; k < 64; ++k) {
    const int rs = nextSymbol(ac, bits, kLook);
    if (rs < 0) return false;
    const int run = rs >> 4;
    if ((rs & 15) != 0)
      k += run;
    else if (run == 15)
      k += 15;
    else
      break;  // end of block
  }
  return true;
}

uint64_t MCUReader::Skip(const uint8_t* data, uint64_t at) const {
  Bits bits(data, at);
  for (int b = 0; b < 4; ++b)
    if (!skipBlock(dcY_, acY_, bits)) return 0;
  for (int b = 0; b < 2; ++b)
    if (!skipBlock(dcC_, acC_, bits)) return 0;
  return bits.At();
}

namespace {

// emit(begin, end) for each run of `in` up to and with a 0xFF, and for the rest; with
// `dropZero`, the 0x00 after a 0xFF is left out of the next run.
template <typename Emit>
void eachRunThroughFF(std::span<const uint8_t> in, bool dropZero, Emit emit) {
  const uint8_t* p = in.data();
  const uint8_t* end = in.data() + in.size();
  while (p < end) {
    const auto* ff =
        static_cast<const uint8_t*>(std::memchr(p, 0xFF, static_cast<size_t>(end - p)));
    const uint8_t* stop = ff ? ff + 1 : end;
    emit(p, stop, ff != nullptr);
    p = stop;
    if (ff && dropZero && p < end && *p == 0x00) ++p;
  }
}

}  // namespace

void StuffBytes(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  size_t marks = 0;
  eachRunThroughFF(in, false, [&](const uint8_t*, const uint8_t*, bool ff) { marks += ff; });
  out.resize(in.size() + marks);
  uint8_t* o = out.data();
  eachRunThroughFF(in, false, [&](const uint8_t* begin, const uint8_t* end, bool ff) {
    o = std::copy(begin, end, o);
    if (ff) *o++ = 0x00;
  });
}

size_t UnstuffBytes(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  if (out.size() < in.size() + 8) out.resize(in.size() + 8 + 1024);
  uint8_t* o = out.data();
  eachRunThroughFF(in, true, [&](const uint8_t* begin, const uint8_t* end, bool) {
    o = std::copy(begin, end, o);
  });
  return static_cast<size_t>(o - out.data());
}

}  // namespace imaging::detail
