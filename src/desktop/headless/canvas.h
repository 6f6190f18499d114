#pragma once
// desktop::Canvas: drawing on BGRA memory owned by someone else, clipped to its size or
// to a smaller rectangle.
// Used by the headless desktop for its picture. Not thread-safe.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace desktop {

class Canvas {
 public:
  Canvas(uint8_t* pixels, int32_t width, int32_t height, size_t bytes_per_row)
      : pixels_(pixels), width_(width), height_(height), stride_(bytes_per_row) {}

  // From now on only pixels in [x0, x1) × [y0, y1) are drawn, so that redrawing a part of a
  // picture costs that part.
  void Clip(int32_t x0, int32_t y0, int32_t x1, int32_t y1);

  // Colours are 0xRRGGBB; every pixel drawn is opaque.
  void FillRect(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t rgb);
  // Rows from `rgb_top` at the top to `rgb_bottom` at the bottom.
  void FillGradient(uint32_t rgb_top, uint32_t rgb_bottom);
  // UTF-8 text in the 5×7 font, each dot `dot` pixels square; stops at `max_x`.
  void DrawText(int32_t x, int32_t y, int32_t dot, std::string_view utf8, uint32_t rgb,
                int32_t max_x);
  // An arrow pointer with its tip at (x, y), `size` pixels tall.
  void DrawPointer(int32_t x, int32_t y, int32_t size);

 private:
  void Put(int32_t x, int32_t y, uint32_t rgb);

  uint8_t* pixels_;
  int32_t width_;
  int32_t height_;
  size_t stride_;
  int32_t clip_x0_ = 0, clip_y0_ = 0, clip_x1_ = width_, clip_y1_ = height_;
};

}  // namespace desktop
