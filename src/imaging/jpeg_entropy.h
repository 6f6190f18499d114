#pragma once
// Baseline JPEG Huffman coding of quantized blocks, for the strip encoder's re-coding of
// single MCUs: given libjpeg's coefficients and tables it writes exactly libjpeg's bits.
// Plain values, not synchronised.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace imaging::detail {

// A bit string written most significant bit first into a byte vector that only grows
// (its size is room, not content; 8 bytes past the content are always there, so that
// words can be stored and loaded whole).
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) { Reserve(0); }

  // Room for `bytes` more bytes.
  void Reserve(size_t bytes) {
    if (bytes_ + bytes + 8 > out_.size())
      out_.resize(std::max(out_.size() * 2, bytes_ + bytes + 8 + 1024));
  }
  // The low `n` bits of `bits` (n at most 56, nothing above them set).
  void Put(uint64_t bits, int n) {
    acc_ = (acc_ << n) | bits;
    used_ += n;
    if (used_ >= 8) {
      const uint64_t word = __builtin_bswap64(acc_ << (64 - used_));
      std::memcpy(out_.data() + bytes_, &word, 8);
      bytes_ += static_cast<size_t>(used_ >> 3);
      used_ &= 7;
    }
  }
  // `count` bits of `src` from bit `from`; `src` readable 8 bytes past those bits.
  void Copy(const uint8_t* src, uint64_t from, uint64_t count) {
    Reserve(static_cast<size_t>(count / 8) + 1);
    while (count > 0) {
      const int n = static_cast<int>(std::min<uint64_t>(count, 56));
      uint64_t word;
      std::memcpy(&word, src + (from >> 3), 8);
      word = (__builtin_bswap64(word) << (from & 7)) >> (64 - n);
      Put(word, n);
      from += static_cast<uint64_t>(n);
      count -= static_cast<uint64_t>(n);
    }
  }
  [[nodiscard]] uint64_t Bits() const {
    return uint64_t{bytes_} * 8 + static_cast<uint64_t>(used_);
  }
  // Fills the last byte with 1-bits, as before a marker; the bytes written.
  size_t Finish() {
    if (used_ > 0) Put((uint64_t{1} << (8 - used_)) - 1, 8 - used_);
    return bytes_;
  }

 private:
  std::vector<uint8_t>& out_;
  size_t bytes_ = 0;
  uint64_t acc_ = 0;
  int used_ = 0;  // bits in acc_ not yet stored, below 8 between calls
};

// The code of every symbol of one Huffman table.
struct HuffmanCodes {
  uint32_t code[256] = {};
  uint8_t size[256] = {};
};

// The codes of a table given as libjpeg keeps it: bits[1..16] codes of each length,
// huffval the symbols in code order.
[[nodiscard]] HuffmanCodes DeriveHuffmanCodes(const uint8_t bits[17], const uint8_t huffval[256]);

// The most bytes one block can take (every coefficient at its longest code).
inline constexpr size_t kMaxBlockBytes = 256;

// One block of 64 quantized coefficients in natural order, its DC coded as the difference
// from `lastDC`, which becomes the block's DC.
void CodeBlock(BitWriter& out, const int16_t* block, int& lastDC, const HuffmanCodes& dc,
               const HuffmanCodes& ac);

// `in` with a 0x00 stuffed after every 0xFF, into `out` (resized to the result).
void StuffBytes(std::span<const uint8_t> in, std::vector<uint8_t>& out);

}  // namespace imaging::detail
