#pragma once
// Synthetic input events as the system's event routines build them: a type, a location
// in global points, a mouse button and click state, a macOS virtual key code with an
// optional Unicode string, or a scroll wheel amount. Plain values; post them with
// desktop::Desktop::PostEvent. Keys are asked for by macOS code; desktop::PostedChord
// says what posts them here.
//
//   auto down = desktop::MouseEvent(desktop::EventType::kLeftMouseDown, {10, 20},
//                                   desktop::MouseButton::kLeft);
//   down.click_state = 2;
//   desktop::Get().PostEvent(down);

#include <cstdint>
#include <string>

#include "desktop/geometry.h"

namespace desktop {

// The numbering is the system's own event type numbers.
enum class EventType : uint32_t {
  kNull = 0,
  kLeftMouseDown = 1,
  kLeftMouseUp = 2,
  kRightMouseDown = 3,
  kRightMouseUp = 4,
  kMouseMoved = 5,
  kLeftMouseDragged = 6,
  kRightMouseDragged = 7,
  kKeyDown = 10,
  kKeyUp = 11,
  kScrollWheel = 22,
  kOtherMouseDown = 25,
  kOtherMouseUp = 26,
  kOtherMouseDragged = 27,
};

enum class MouseButton : uint32_t { kLeft = 0, kRight = 1, kCenter = 2 };

// What a posted event goes through: the buttons and wheel, or the keys.
enum class InputDevice { kPointer, kKeyboard };

enum class ScrollUnit : uint32_t { kPixel = 0, kLine = 1 };

struct Event {
  EventType type = EventType::kNull;
  Point location;
  MouseButton button = MouseButton::kLeft;
  int64_t click_state = 0;  // 0: not set (a single click)
  uint16_t key_code = 0;    // macOS virtual key code
  uint32_t keysym = 0;      // the key as posted here (desktop::PostedChord); 0: key_code's
  std::u16string unicode;   // a key event that types this text instead of its key
  ScrollUnit scroll_unit = ScrollUnit::kPixel;
  int32_t wheel_count = 0;
  int32_t wheel1 = 0;  // vertical; positive scrolls up
  int32_t wheel2 = 0;  // horizontal; positive scrolls left
};

[[nodiscard]] inline Event MouseEvent(EventType type, Point location, MouseButton button) {
  Event e;
  e.type = type;
  e.location = location;
  e.button = button;
  return e;
}

[[nodiscard]] inline Event KeyboardEvent(uint16_t key_code, bool key_down) {
  Event e;
  e.type = key_down ? EventType::kKeyDown : EventType::kKeyUp;
  e.key_code = key_code;
  return e;
}

[[nodiscard]] inline Event ScrollWheelEvent(ScrollUnit unit, int32_t wheel_count, int32_t wheel1,
                                            int32_t wheel2) {
  Event e;
  e.type = EventType::kScrollWheel;
  e.scroll_unit = unit;
  e.wheel_count = wheel_count;
  e.wheel1 = wheel1;
  e.wheel2 = wheel_count >= 2 ? wheel2 : 0;
  return e;
}

}  // namespace desktop
