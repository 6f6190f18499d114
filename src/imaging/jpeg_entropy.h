#pragma once
// Bit-level tools for the strip encoder, which splices libjpeg's entropy-coded bits at
// MCU boundaries: a bit writer, a Huffman reader that finds where each MCU of a baseline
// 4:2:0 scan ends, and byte (un)stuffing. Plain values, not synchronised.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace imaging::detail {

// `n` bits (1 to 56) of `data` from bit `at` (readable 8 bytes from there), in the low bits.
inline uint64_t BitsAt(const uint8_t* data, uint64_t at, int n) {
  uint64_t word;
  std::memcpy(&word, data + (at >> 3), 8);
  return (__builtin_bswap64(word) << (at & 7)) >> (64 - n);
}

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
    // Up to a whole byte of the output, so that the bulk is stored a word at a time.
    if (used_ != 0 && count > 0) {
      const int n = static_cast<int>(std::min<uint64_t>(count, uint64_t(8 - used_)));
      Put(BitsAt(src, from, n), n);
      from += static_cast<uint64_t>(n);
      count -= static_cast<uint64_t>(n);
    }
    if (used_ == 0 && count >= 64) {
      uint8_t* out = out_.data() + bytes_;
      const size_t whole = static_cast<size_t>(count / 8);
      if ((from & 7) == 0) {
        std::memcpy(out, src + (from >> 3), whole);
      } else {
        // Seven bytes a step, each step on its own (no carry through an accumulator); the
        // eighth byte stored is overwritten by the next step or lies in the spare room.
        for (size_t done = 0; done < whole; done += 7) {
          const uint64_t word = __builtin_bswap64(BitsAt(src, from + 8 * done, 56) << 8);
          std::memcpy(out + done, &word, 8);
        }
      }
      bytes_ += whole;
      from += 8 * uint64_t{whole};
      count -= 8 * uint64_t{whole};
    }
    while (count > 0) {
      const int n = static_cast<int>(std::min<uint64_t>(count, 56));
      Put(BitsAt(src, from, n), n);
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

// Finds MCU boundaries in the unstuffed bits of a baseline scan: each symbol is read
// through a table of its first bits and the value bits after it are skipped, nothing is
// decoded further.
class MCUReader {
 public:
  // The DC and AC tables of Y (used by an MCU's first four blocks) and of Cb and Cr, as
  // libjpeg keeps them: bits[1..16] codes of each length, huffval the symbols in code order.
  struct Table {
    const uint8_t* bits;
    const uint8_t* huffval;
  };
  MCUReader(Table dcY, Table acY, Table dcC, Table acC);

  // The bit after the MCU that starts at bit `at` of `data` (readable 8 bytes past the
  // bits); 0 when no valid code is there.
  [[nodiscard]] uint64_t Skip(const uint8_t* data, uint64_t at) const;

 private:
  static constexpr int kLook = 10;
  struct Decoder {
    // By the next kLook bits: the bits of a symbol's code and value bits together << 8 |
    // the symbol; 0 for a longer code.
    uint16_t look[1 << kLook] = {};
    int32_t maxcode[18] = {};
    int32_t offset[18] = {};
    uint8_t huffval[256] = {};
  };
  class Bits;
  static Decoder derive(Table t);
  static bool skipBlock(const Decoder& dc, const Decoder& ac, Bits& bits);

  Decoder dcY_, acY_, dcC_, acC_;
};

// `in` with a 0x00 stuffed after every 0xFF, into `out` (resized to the result).
void StuffBytes(std::span<const uint8_t> in, std::vector<uint8_t>& out);
// `in` with the 0x00 after every 0xFF taken out, into `out`, which keeps 8 more bytes of
// room; the bytes written.
size_t UnstuffBytes(std::span<const uint8_t> in, std::vector<uint8_t>& out);

}  // namespace imaging::detail
