/*
 * Draws solid rectangles, a vertical gradient, 5×7 dot text and an arrow pointer into 32-bit
 * pixels owned by the caller, with every write kept inside the current clip rectangle. FillRect
 * cuts its rectangle to the clip and fills whole row spans. Text decodes UTF-8 one code point at a
 * time and paints each lit glyph dot as a dot×dot FillRect, so it is clipped the same way. The
 * pointer goes pixel by pixel through Put, which checks the clip itself. Each Clip call replaces
 * the previous rectangle instead of narrowing it.
 */
#include "desktop/headless/canvas.h"

#include <algorithm>
#include <cstring>

#include "base/glyphs.h"

namespace desktop {
namespace {

// ORs in a 0xFF alpha byte, so 0x1F3A5F becomes 0xFF1F3A5F and every written pixel is opaque.
uint32_t Pixel(uint32_t rgb) { return 0xFF000000u | rgb; }  // B, G, R, A in memory

// The next code point of `s` from `i`; malformed bytes count as one box each.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i++]);
  // The lead byte's high bits give the number of continuation bytes. 0xxxxxxx takes none, 110xxxxx
  // one, 1110xxxx two and 11110xxx three. A stray continuation byte, or 0xF8 and above, gives -1.
  // For example 0xC3 >> 5 is 6, so extra is 1.
  int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
  if (extra < 0) return 0xFFFD;
  // Keeps the lead byte's payload bits: 0x3F >> 1 = 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. For C3 A9 this gives 0xC3 & 0x1F = 3, then (3 << 6) | (0xA9 & 0x3F) = 0xE9.
  char32_t c = extra == 0 ? b : b & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) {
    // A short or broken sequence gives U+FFFD without consuming the offending byte, so that byte
    // is decoded afresh as the next code point.
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  }
  return c;
}

// Small letters are drawn as capitals, "_" as "-", and anything the font lacks as a
// hollow box.
const base::Glyph& GlyphFor(char32_t c) {
  static constexpr base::Glyph kBox = {0x1F, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1F};
  if (c >= U'a' && c <= U'z') c -= U'a' - U'A';
  if (c == U'_') c = U'-';
  const base::Glyph* g = base::FindGlyph(c);
  // A null from FindGlyph falls back to the static box, so the returned reference stays valid
  // after the call.
  return g ? *g : kBox;
}

}  // namespace

// Corners are clamped to the canvas, and the far corner to at least the near one, so an inverted
// rectangle becomes empty. For example, Clip(50, 0, 10, 20) on a 100-wide canvas leaves x in [50,
// 50).
void Canvas::Clip(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  clip_x0_ = std::clamp(x0, 0, width_);
  clip_y0_ = std::clamp(y0, 0, height_);
  clip_x1_ = std::clamp(x1, clip_x0_, width_);
  clip_y1_ = std::clamp(y1, clip_y0_, height_);
}

void Canvas::FillRect(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t rgb) {
  int32_t x0 = std::max(x, clip_x0_), y0 = std::max(y, clip_y0_);
  // The sum is taken in 64 bits, so a large x plus w cannot overflow before the clip limits it.
  // The result then fits in int32 because the clip edge does.
  int32_t x1 = std::min<int64_t>(int64_t{x} + w, clip_x1_);
  int32_t y1 = std::min<int64_t>(int64_t{y} + h, clip_y1_);
  // An empty or fully clipped rectangle, including one with a negative w or h, draws nothing.
  if (x0 >= x1 || y0 >= y1) return;
  const uint32_t px = Pixel(rgb);
  for (int32_t row = y0; row < y1; ++row) {
    // Rows lie stride_ bytes apart, which may be more than width × 4.
    auto* p = reinterpret_cast<uint32_t*>(pixels_ + row * stride_) + x0;
    std::fill(p, p + (x1 - x0), px);
  }
}

void Canvas::FillGradient(uint32_t rgb_top, uint32_t rgb_bottom) {
  auto channel = [](uint32_t c, int shift) { return static_cast<int>((c >> shift) & 0xFF); };
  for (int32_t row = clip_y0_; row < clip_y1_; ++row) {
    // t runs from 0 to 256 across the whole canvas, not the clip, so a clipped redraw gives the
    // same colours as a full one. With height 900, row 449 gives 449*256/899 = 127.
    int t = height_ > 1 ? row * 256 / (height_ - 1) : 0;
    uint32_t rgb = 0;
    for (int shift : {16, 8, 0}) {
      // Each channel is interpolated linearly with truncating division. For red from 0x1F (31) to
      // 0x0B (11) at t = 128: 31 + (-20*128)/256 = 21.
      int v = channel(rgb_top, shift) +
              (channel(rgb_bottom, shift) - channel(rgb_top, shift)) * t / 256;
      rgb |= static_cast<uint32_t>(std::clamp(v, 0, 255)) << shift;
    }
    auto* p = reinterpret_cast<uint32_t*>(pixels_ + row * stride_);
    std::fill(p + clip_x0_, p + clip_x1_, Pixel(rgb));
  }
}

void Canvas::Put(int32_t x, int32_t y, uint32_t rgb) {
  // Put tests the clip itself, because it writes single pixels with no rectangle intersection.
  if (x < clip_x0_ || y < clip_y0_ || x >= clip_x1_ || y >= clip_y1_) return;
  const uint32_t px = Pixel(rgb);
  // memcpy writes the four bytes without needing the address to be 4-byte aligned.
  std::memcpy(pixels_ + y * stride_ + x * 4, &px, 4);
}

void Canvas::DrawText(int32_t x, int32_t y, int32_t dot, std::string_view utf8, uint32_t rgb,
                      int32_t max_x) {
  const int32_t advance = (base::kGlyphWidth + 1) * dot;
  // A glyph is drawn only if its full 5·dot width ends at or before max_x, so text is cut at a
  // whole character. Each character advances 6 dots, leaving one blank column; with dot 2 that is
  // 12 pixels.
  for (size_t i = 0; i < utf8.size() && x + base::kGlyphWidth * dot <= max_x;) {
    const base::Glyph& g = GlyphFor(NextCodePoint(utf8, i));
    for (int r = 0; r < base::kGlyphHeight; ++r)
      for (int c = 0; c < base::kGlyphWidth; ++c)
        if (g[r] & (0x10 >> c)) FillRect(x + c * dot, y + r * dot, dot, dot, rgb);
    x += advance;
  }
}

void Canvas::DrawPointer(int32_t x, int32_t y, int32_t size) {
  // A left-leaning arrow: each row a little wider, white inside a black edge.
  for (int32_t r = 0; r < size; ++r) {
    // Row r is r*2/3 + 1 pixels wide. With size 18 the last row (r = 17) is 12 wide, and no row is
    // wider than size*2/3 + 1.
    int32_t w = r * 2 / 3 + 1;
    for (int32_t c = 0; c < w; ++c) {
      // The first and last pixel of each row, and the whole bottom row, are black.
      bool edge = c == 0 || c == w - 1 || r == size - 1;
      Put(x + c, y + r, edge ? 0x000000 : 0xFFFFFF);
    }
  }
}

}  // namespace desktop
