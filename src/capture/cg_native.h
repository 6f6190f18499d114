#pragma once
// The native layer under the CoreGraphics backend, over the desktop layer's display
// queries and window-list image. It keeps no state: each capture allocates what it hands
// out, a pixel buffer of 4 bytes a pixel in blue, green, red, alpha order (premultiplied)
// with rows of exactly width × 4 bytes, released with free_buffer. Thread-safe.
//
//   uint32_t w, h, bpr;
//   if (uint8_t* px = capture::capture_screen(capture::get_main_display(), &w, &h, &bpr)) {
//     ...;
//     capture::free_buffer(px);
//   }

#include <cstddef>
#include <cstdint>

namespace capture {

// The main display's id; 0 when there is none.
[[nodiscard]] uint32_t get_main_display();
// The display's size in pixels; 0 for a display that does not exist.
[[nodiscard]] size_t get_display_width(uint32_t display);
[[nodiscard]] size_t get_display_height(uint32_t display);

// Everything on screen within the display's bounds; null when no image can be made.
[[nodiscard]] uint8_t* capture_screen(uint32_t display, uint32_t* width, uint32_t* height,
                                      uint32_t* bytesPerRow);
// Everything on screen within a rectangle in global points, whichever displays it covers
// (`display` is not used); null when no image can be made.
[[nodiscard]] uint8_t* capture_screen_region(uint32_t display, int32_t x, int32_t y, int32_t width,
                                             int32_t height, uint32_t* outWidth,
                                             uint32_t* outHeight, uint32_t* bytesPerRow);
// A null buffer is ignored.
void free_buffer(uint8_t* buffer);

}  // namespace capture
