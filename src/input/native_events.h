#pragma once
// The native event routines: each creates a few synthetic events, posts them to the
// process desktop (desktop::Get()) and is done; pauses inside a routine go through the
// given sleeper, and only the drag's can be cut short. No event carries modifier flags.
// Plain functions, thread-safe; events of concurrent callers interleave.
//
//   input::native::mouse_click(100, 200, 1, input::RealSleeper());  // a right click
//
// Buttons: 1 is the right button, 2 the other (middle) button, every other value the
// left button.

#include <cstdint>

#include "base/error.h"
#include "desktop/chords.h"
#include "input/pacing.h"

namespace input::native {

// Mouse-moved at (x, y).
void mouse_move(int32_t x, int32_t y);
// The button's down or up event at (x, y).
void mouse_down(int32_t x, int32_t y, int32_t button);
void mouse_up(int32_t x, int32_t y, int32_t button);
// Down at (x, y), 50 ms, up at (x, y).
void mouse_click(int32_t x, int32_t y, int32_t button, const Sleeper& sleep);
// Left down and up with click state 1, 50 ms, left down and up with click state 2.
void mouse_double_click(int32_t x, int32_t y, const Sleeper& sleep);
// Left down at the start, 100 ms, left-dragged at the end, 50 ms, left up at the end.
// When `ctx` ends during the first pause the button comes up at the start at once (no
// drag); during the second, at the end at once. False when `ctx` ended.
[[nodiscard]] bool mouse_drag(int32_t start_x, int32_t start_y, int32_t end_x, int32_t end_y,
                              const base::Context& ctx, const Sleeper& sleep);
// Mouse-moved at (x, y), 10 ms, one pixel scroll-wheel event with two wheels:
// wheel 1 = delta_y, wheel 2 = delta_x.
void mouse_scroll(int32_t x, int32_t y, int32_t delta_x, int32_t delta_y, const Sleeper& sleep);

// The key routines fail, posting nothing, when the desktop's keyboard cannot give the
// key or character (desktop::Desktop::PostEvent).
[[nodiscard]] base::Result<void> key_down(uint16_t key_code);
[[nodiscard]] base::Result<void> key_up(uint16_t key_code);
// A key of a chord in the form this desktop posts it (desktop::PostedChord).
[[nodiscard]] base::Result<void> posted_key(const desktop::PostedKey& key, bool down);
// Down, 30 ms, up.
[[nodiscard]] base::Result<void> key_press(uint16_t key_code, const Sleeper& sleep);
// Key code 0 down carrying `c` in UTF-16 (a surrogate pair above U+FFFF), then key
// code 0 up carrying nothing.
[[nodiscard]] base::Result<void> type_char(char32_t c);

// The pointer position, each coordinate cut toward zero.
void get_mouse_pos(int32_t& x, int32_t& y);

}  // namespace input::native
