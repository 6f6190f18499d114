#pragma once
// The program's one 5×7 dot font, drawn without a font library by the headless desktop
// (titles, clock) and by the Set-of-Mark badges: digits, capital letters, square brackets
// and a few marks. Constant tables, thread-safe.
//
//   if (const base::Glyph* g = base::FindGlyph(U'7'))
//     for (int r = 0; r < base::kGlyphHeight; ++r) ... (*g)[r] & (0x10 >> c) ...

#include <array>
#include <cstdint>

namespace base {

inline constexpr int kGlyphWidth = 5;
inline constexpr int kGlyphHeight = 7;

// Seven rows, top first; in each the leftmost dot is bit 4 (0x10), the rightmost bit 0.
using Glyph = std::array<uint8_t, kGlyphHeight>;

// The glyph of `c` ("0"-"9", "A"-"Z", " ", ":", ".", "-", "/", "[", "]"), or null when the
// font has none.
[[nodiscard]] const Glyph* FindGlyph(char32_t c);

}  // namespace base
