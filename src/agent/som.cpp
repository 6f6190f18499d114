/*
 * Draws Set-of-Mark annotations straight into a decoded screenshot raster: drawSoMMarks gives each
 * element a colour from its id, outlines its box with drawRect and puts a filled badge with white
 * "[ID]" text above it through fillRect and drawText. Every pixel write goes through Put, which
 * drops pixels outside the raster, and the drawing helpers first clamp coordinates to ±2^40.
 * Nothing is kept between calls.
 */
#include "agent/som.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <string>

namespace agent {
namespace {

// Far enough outside any raster that clamping changes no pixel, near enough that the
// badge arithmetic cannot overflow.
constexpr int64_t kFar = int64_t{1} << 40;

int64_t Clamp(int64_t v) { return std::clamp(v, -kFar, kFar); }

uint8_t HexByte(std::string_view two) {
  uint8_t v = 0;
  // Parses two hex digits; the result stays 0 when they do not parse.
  std::from_chars(two.data(), two.data() + two.size(), v, 16);
  return v;
}

void Put(imaging::Image& raster, int64_t x, int64_t y, RGBA c) {
  if (x < 0 || y < 0 || x >= raster.Width || y >= raster.Height) return;
  // Byte offset of pixel (x, y) in row-major order; the bounds check above keeps it inside the
  // buffer.
  uint8_t* p = raster.Pixels.get() + (y * raster.Width + x) * imaging::kBytesPerPixel;
  p[0] = c.B;
  p[1] = c.G;
  p[2] = c.R;
  p[3] = c.A;
}

}  // namespace

RGBA parseSoMColor(int64_t id) {
  // Colours repeat every 15 ids: ids 2, 17 and 32 all get the third entry.
  std::string_view hex = SoMColors[static_cast<size_t>(id % int64_t{SoMColors.size()})];
  return {HexByte(hex.substr(1, 2)), HexByte(hex.substr(3, 2)), HexByte(hex.substr(5, 2)), 255};
}

const base::Glyph* getGlyph(char c) {
  if ((c >= '0' && c <= '9') || c == '[' || c == ']') return base::FindGlyph(char32_t(c));
  return nullptr;
}

void fillRect(imaging::Image& raster, int64_t x1, int64_t y1, int64_t x2, int64_t y2, RGBA colour) {
  // Only the part inside the raster is walked.
  x1 = std::max<int64_t>(x1, 0);
  y1 = std::max<int64_t>(y1, 0);
  x2 = std::min<int64_t>(x2, raster.Width - 1);
  y2 = std::min<int64_t>(y2, raster.Height - 1);
  for (int64_t y = y1; y <= y2; ++y)
    for (int64_t x = x1; x <= x2; ++x) Put(raster, x, y, colour);
}

void drawRect(imaging::Image& raster, int64_t x1, int64_t y1, int64_t x2, int64_t y2, RGBA colour,
              int thickness) {
  // Each of the `thickness` passes draws one row or column per side, moving inward: with thickness
  // 2, a box from (10, 20) to (50, 40) covers rows 20, 21, 39 and 40 and columns 10, 11, 49 and
  // 50.
  x1 = Clamp(x1), y1 = Clamp(y1), x2 = Clamp(x2), y2 = Clamp(y2);
  for (int t = 0; t < thickness; ++t) {
    fillRect(raster, x1, y1 + t, x2, y1 + t, colour);
    fillRect(raster, x1, y2 - t, x2, y2 - t, colour);
    fillRect(raster, x1 + t, y1, x1 + t, y2, colour);
    fillRect(raster, x2 - t, y1, x2 - t, y2, colour);
  }
}

void drawText(imaging::Image& raster, int64_t x, int64_t y, std::string_view text, RGBA colour) {
  x = Clamp(x), y = Clamp(y);
  for (char ch : text) {
    if (const base::Glyph* g = getGlyph(ch))
      for (int r = 0; r < base::kGlyphHeight; ++r)
        for (int c = 0; c < base::kGlyphWidth; ++c)
          if ((*g)[r] & (0x10 >> c)) Put(raster, x + c, y + r, colour);
    x += base::kGlyphWidth + 1;
  }
}

void drawSoMMarks(imaging::Image& raster, std::span<const UIElement> elements) {
  constexpr RGBA kWhite{255, 255, 255, 255};
  for (const UIElement& e : elements) {
    const RGBA colour = parseSoMColor(e.ID);
    drawRect(raster, e.X1, e.Y1, e.X2, e.Y2, colour, 2);
    const std::string label = fmt::format("[{}]", e.ID);
    const int64_t n = static_cast<int64_t>(label.size());
    const int64_t x1 = Clamp(e.X1);
    // The badge's bottom row lies two rows above the box, or it starts at the top edge.
    const int64_t top = std::max<int64_t>(Clamp(e.Y1) - 18, 0);
    fillRect(raster, x1, top, x1 + 8 * n + 6, top + 16, colour);
    drawText(raster, x1 + 3, top + 2, label, kWhite);
  }
}

}  // namespace agent
