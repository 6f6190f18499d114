#pragma once
// imaging::detail::ReadLayout: where the parts of a JPEG that libjpeg wrote lie, read from
// its markers: its headers up to the end of the scan header, the height field of its frame
// header, and the entropy-coded segments between the restart markers (stuffing makes 0xFF
// followed by anything but 0 a marker). Plain functions.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace imaging::detail {

struct JPEGLayout {
  size_t headerEnd = 0;
  size_t heightAt = 0;
  std::vector<std::pair<size_t, size_t>> segments;  // [begin, end)
};

// Fills `layout` (its segments' memory reused); false when the bytes do not end in EOI or
// hold no frame header.
[[nodiscard]] bool ReadLayout(std::span<const uint8_t> jpeg, JPEGLayout& layout);

}  // namespace imaging::detail
