#pragma once
// Set-of-Mark drawing: the fifteen box colours and the helpers that draw boxes, badges
// and "[ID]" labels onto a screenshot raster with the built-in 5×7 font. The raster is an
// imaging::Image (four bytes a pixel, blue, green, red, alpha); every helper clips to it,
// so coordinates far outside cost nothing. Plain functions, thread-safe on distinct rasters.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "agent/ui_element.h"
#include "base/glyphs.h"
#include "imaging/image.h"

namespace agent {

struct RGBA {
  uint8_t R = 0;
  uint8_t G = 0;
  uint8_t B = 0;
  uint8_t A = 0;
  friend bool operator==(const RGBA&, const RGBA&) = default;
};

inline constexpr std::array<std::string_view, 15> SoMColors = {
    "#FF6B6B", "#4ECDC4", "#45B7D1", "#96CEB4", "#FFEAA7", "#DDA0DD", "#98D8C8", "#F7DC6F",
    "#BB8FCE", "#85C1E9", "#F0B27A", "#82E0AA", "#F1948A", "#AED6F1", "#D7BDE2"};

// The colour of element `id` (never negative): entry id mod 15, opaque.
[[nodiscard]] RGBA parseSoMColor(int64_t id);

// The glyph of a digit or a square bracket; null for every other character.
[[nodiscard]] const base::Glyph* getGlyph(char c);

// An outline `thickness` pixels wide inside (x1, y1)-(x2, y2), both corners inclusive.
void drawRect(imaging::Image& raster, int64_t x1, int64_t y1, int64_t x2, int64_t y2, RGBA colour,
              int thickness);
// Every pixel from (x1, y1) to (x2, y2), both inclusive.
void fillRect(imaging::Image& raster, int64_t x1, int64_t y1, int64_t x2, int64_t y2, RGBA colour);
// `text` with its top-left at (x, y), 6 columns a character; a character without a glyph
// leaves a blank cell.
void drawText(imaging::Image& raster, int64_t x, int64_t y, std::string_view text, RGBA colour);

// Each element's mark, in list order (later marks cover earlier ones): its box two pixels
// wide in its colour and, above the box (at the top edge when there is no room), a badge of
// that colour with "[ID]" in white.
void drawSoMMarks(imaging::Image& raster, std::span<const UIElement> elements);

}  // namespace agent
