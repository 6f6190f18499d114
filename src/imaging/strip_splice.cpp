#include "imaging/strip_splice.h"

#include <algorithm>

namespace imaging::detail {
namespace {

// Whether `count` bits of `a` from bit `at` equal those of `b` from bit `bAt`.
bool sameBits(const uint8_t* a, uint64_t at, const uint8_t* b, uint64_t bAt, uint64_t count) {
  while (count > 0) {
    const int n = static_cast<int>(std::min<uint64_t>(count, 56));
    if (BitsAt(a, at, n) != BitsAt(b, bAt, n)) return false;
    at += static_cast<uint64_t>(n);
    bAt += static_cast<uint64_t>(n);
    count -= static_cast<uint64_t>(n);
  }
  return true;
}

// The segment without its marker.
std::span<const uint8_t> segmentOf(const Strip& strip) {
  return {strip.bytes->data(), strip.bytes->size() - 2};
}

}  // namespace

std::shared_ptr<std::vector<uint8_t>> TakeSegment(Segments& segments, size_t bytes) {
  // The smallest kept buffer that has the room, and room to spare in one that grows:
  // segments vary from frame to frame, and buffers grown to each one's exact size, or large
  // ones spent on small segments, would be reallocated again and again, walking the heap
  // over fresh pages.
  auto buffer = segments.Take([&](const std::vector<uint8_t>& b) { return b.capacity() >= bytes; },
                              [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
                                return a.capacity() < b.capacity();
                              });
  buffer->clear();
  if (buffer->capacity() < bytes) buffer->reserve(bytes + bytes / 4);
  return buffer;
}

void EndSegment(std::vector<uint8_t>& segment, int i, int count) {
  segment.push_back(0xFF);
  segment.push_back(i + 1 < count ? static_cast<uint8_t>(0xD0 + i % 8) : 0xD9);
}

bool FindMCUs(const MCUReader& reader, const uint8_t* bits, size_t bytes, uint64_t at, int count,
              uint64_t base, uint32_t* starts) {
  for (int k = 0; k < count; ++k) {
    starts[k] = static_cast<uint32_t>(at - base);
    at = reader.Skip(bits, at);
    if (at == 0 || at > uint64_t{bytes} * 8) return false;
  }
  starts[count] = static_cast<uint32_t>(at - base);
  return (at + 7) / 8 == bytes;  // only the fill bits are left
}

bool FindOffset(Strip& strip, int m, const MCUReader& reader) {
  int k = m;
  while (strip.offsets[static_cast<size_t>(k)] == kUnknown) --k;  // offsets[0] is known
  for (; k < m; ++k) {
    const uint64_t next = reader.Skip(strip.bits.data(), strip.offsets[static_cast<size_t>(k)]);
    if (next == 0 || next > strip.offsets.back()) return false;
    strip.offsets[static_cast<size_t>(k) + 1] = static_cast<uint32_t>(next);
  }
  return true;
}

uint64_t FreshEnd(const Fresh& f, size_t bytes, const Strip& strip) {
  const uint64_t keptAt = strip.offsets[static_cast<size_t>(f.to)];
  const uint64_t length = strip.offsets[static_cast<size_t>(f.to) + 1] - keptAt;
  const uint8_t last = bytes > 0 ? f.bits[bytes - 1] : 0;
  uint64_t found = 0;
  for (int fill = 0; fill < 8 && (fill == 0 || ((last >> (fill - 1)) & 1)); ++fill) {
    const uint64_t end = uint64_t{bytes} * 8 - static_cast<uint64_t>(fill);
    if (end < f.startBit + length ||
        !sameBits(f.bits.data(), end - length, strip.bits.data(), keptAt, length))
      continue;
    if (found != 0) return 0;
    found = end - length;
  }
  return found;
}

bool Assemble(Strip& strip, int i, int count, int columns, const MCUReader& reader,
              Segments& segments) {
  if (!strip.indexed) {  // first partial change since libjpeg encoded it whole
    const size_t bytes = UnstuffBytes(segmentOf(strip), strip.bits);
    strip.offsets.resize(static_cast<size_t>(columns) + 1);
    if (!FindMCUs(reader, strip.bits.data(), bytes, 0, columns, 0, strip.offsets.data()))
      return false;
    strip.indexed = true;
  }
  BitWriter out(strip.spareBits);
  strip.spareOffsets.resize(static_cast<size_t>(columns) + 1);
  const auto offset = [&](int m) { return strip.offsets[static_cast<size_t>(m)]; };
  auto keep = [&](int a, int b) {  // kept MCUs [a, b), shifted to where they go now
    if (a >= b) return;
    const auto base = static_cast<uint32_t>(out.Bits());
    for (int m = a; m < b; ++m)
      strip.spareOffsets[static_cast<size_t>(m)] =
          offset(m) == kUnknown ? kUnknown : offset(m) - offset(a) + base;
    out.Copy(strip.bits.data(), offset(a), offset(b) - offset(a));
  };
  int done = 0;
  for (size_t i = 0; i < strip.freshUsed; ++i) {
    const Fresh& f = strip.fresh[i];
    keep(done, f.from);
    const auto base = static_cast<uint32_t>(out.Bits());
    strip.spareOffsets[static_cast<size_t>(f.from)] = base;
    for (int k = 1; k < f.to - f.from; ++k)
      strip.spareOffsets[static_cast<size_t>(f.from + k)] =
          f.starts.empty() ? kUnknown : base + f.starts[static_cast<size_t>(k)];
    out.Copy(f.bits.data(), f.startBit, f.bitCount);
    done = f.to;
  }
  keep(done, columns);
  strip.spareOffsets[static_cast<size_t>(columns)] = static_cast<uint32_t>(out.Bits());
  const size_t bytes = out.Finish();
  std::swap(strip.bits, strip.spareBits);
  std::swap(strip.offsets, strip.spareOffsets);
  auto segment = TakeSegment(segments, bytes + bytes / 64 + 2);  // stuffed, and the marker
  StuffBytes({strip.bits.data(), bytes}, *segment);
  EndSegment(*segment, i, count);
  strip.bytes = std::move(segment);
  return true;
}

}  // namespace imaging::detail
