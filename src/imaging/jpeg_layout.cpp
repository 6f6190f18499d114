/*
 * Finds where the parts of a JPEG lie: walks its marker segments from after SOI through the scan
 * header, noting the frame header's height field, then splits the entropy-coded data at each real
 * marker until EOI.
 */
#include "imaging/jpeg_layout.h"

#include <cstring>

namespace imaging::detail {

bool ReadLayout(std::span<const uint8_t> jpeg, JPEGLayout& layout) {
  layout.segments.clear();
  size_t pos = 2;  // after SOI
  while (true) {
    if (pos + 4 > jpeg.size() || jpeg[pos] != 0xFF) return false;
    const uint8_t marker = jpeg[pos + 1];
    const size_t length = (size_t{jpeg[pos + 2]} << 8) | jpeg[pos + 3];
    // Frame header: FF C0, two length bytes and one precision byte come first, so the height
    // starts at pos + 5.
    if (marker == 0xC0) layout.heightAt = pos + 5;
    pos += 2 + length;
    if (marker == 0xDA) break;
  }
  layout.headerEnd = pos;
  size_t begin = pos;
  for (size_t i = pos; i + 1 < jpeg.size(); ++i) {
    const void* ff = std::memchr(jpeg.data() + i, 0xFF, jpeg.size() - 1 - i);
    if (!ff) break;
    i = static_cast<size_t>(static_cast<const uint8_t*>(ff) - jpeg.data());
    if (jpeg[i + 1] == 0x00) continue;
    layout.segments.emplace_back(begin, i);
    if (jpeg[i + 1] == 0xD9) return layout.heightAt != 0;
    // The next segment starts past both marker bytes, and ++i below skips the marker's second
    // byte.
    begin = i + 2;
    ++i;
  }
  return false;
}

}  // namespace imaging::detail
