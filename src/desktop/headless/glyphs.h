#pragma once
// A 5×7 dot font for the headless desktop's titles and clock: digits, capital letters
// (small ones are drawn as capitals), a few marks, and a hollow box for anything else.

#include <array>
#include <cstdint>

namespace desktop {

inline constexpr int kGlyphWidth = 5;
inline constexpr int kGlyphHeight = 7;

// Seven rows, the leftmost dot in bit 4.
using Glyph = std::array<uint8_t, kGlyphHeight>;

[[nodiscard]] const Glyph& GlyphFor(char32_t c);

}  // namespace desktop
