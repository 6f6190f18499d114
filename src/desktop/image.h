#pragma once
// desktop::Image: pixels owned by the caller, 4 bytes a pixel in blue, green, red, alpha
// order with premultiplied alpha. Rows are bytes_per_row apart.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace desktop {

struct Image {
  int32_t width = 0;
  int32_t height = 0;
  size_t bytes_per_row = 0;
  std::vector<uint8_t> pixels{};
};

}  // namespace desktop
