/*
 * Stateless native capture over the desktop layer: display sizes come from a scan of the desktop's
 * display list by id, and both capture calls go through CaptureRect, which takes the window-list
 * image of a rectangle and copies it into a fresh malloc buffer with packed rows, released by
 * free_buffer with free.
 */
#include "capture/cg_native.h"

#include <cstdlib>
#include <cstring>
#include <optional>

#include "desktop/desktop.h"

namespace capture {
namespace {

// First display with a matching id; callers turn an absent one into 0 or into empty bounds.
std::optional<desktop::Display> FindDisplay(uint32_t id) {
  for (const auto& d : desktop::Get().Displays())
    if (d.id == id) return d;
  return std::nullopt;
}

// An image of `rect` redrawn into memory of our own with packed rows.
uint8_t* CaptureRect(desktop::Rect rect, uint32_t* width, uint32_t* height, uint32_t* bytesPerRow) {
  auto image = desktop::Get().WindowListImage(rect);
  if (!image || image->width <= 0 || image->height <= 0) return nullptr;
  const size_t row = static_cast<size_t>(image->width) * 4;
  const size_t rows = static_cast<size_t>(image->height);
  // Each source row must hold at least width × 4 bytes and the data must cover every row, so the
  // copy stays inside it: width 100 and 50 rows need bytes_per_row ≥ 400 and at least
  // bytes_per_row × 50 bytes.
  if (image->bytes_per_row < row || image->pixels.size() < image->bytes_per_row * rows)
    return nullptr;
  auto* out = static_cast<uint8_t*>(std::malloc(row * rows));
  if (!out) return nullptr;
  // Copies only the first width × 4 bytes of each source row, dropping any row padding.
  for (size_t y = 0; y < rows; ++y)
    std::memcpy(out + y * row, image->pixels.data() + y * image->bytes_per_row, row);
  *width = static_cast<uint32_t>(image->width);
  *height = static_cast<uint32_t>(image->height);
  *bytesPerRow = static_cast<uint32_t>(row);
  return out;
}

}  // namespace

uint32_t get_main_display() {
  auto main = desktop::MainDisplay(desktop::Get());
  return main ? main->id : 0;
}

size_t get_display_width(uint32_t display) {
  auto d = FindDisplay(display);
  return d && d->pixel_width > 0 ? static_cast<size_t>(d->pixel_width) : 0;
}

size_t get_display_height(uint32_t display) {
  auto d = FindDisplay(display);
  return d && d->pixel_height > 0 ? static_cast<size_t>(d->pixel_height) : 0;
}

uint8_t* capture_screen(uint32_t display, uint32_t* width, uint32_t* height,
                        uint32_t* bytesPerRow) {
  // An unknown display has empty bounds, of which no image can be made.
  auto d = FindDisplay(display);
  return CaptureRect(d ? d->bounds : desktop::Rect{}, width, height, bytesPerRow);
}

uint8_t* capture_screen_region(uint32_t /*display*/, int32_t x, int32_t y, int32_t width,
                               int32_t height, uint32_t* outWidth, uint32_t* outHeight,
                               uint32_t* bytesPerRow) {
  return CaptureRect({static_cast<double>(x), static_cast<double>(y), static_cast<double>(width),
                      static_cast<double>(height)},
                     outWidth, outHeight, bytesPerRow);
}

void free_buffer(uint8_t* buffer) { std::free(buffer); }

}  // namespace capture
