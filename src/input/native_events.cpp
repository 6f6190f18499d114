#include "input/native_events.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "desktop/desktop.h"
#include "desktop/event.h"

namespace input::native {
namespace {

using desktop::EventType;
using std::chrono::milliseconds;

struct ButtonEvents {
  EventType down;
  EventType up;
  desktop::MouseButton number;
};

ButtonEvents ForButton(int32_t button) {
  switch (button) {
    case 1:
      return {EventType::kRightMouseDown, EventType::kRightMouseUp, desktop::MouseButton::kRight};
    case 2:
      return {EventType::kOtherMouseDown, EventType::kOtherMouseUp, desktop::MouseButton::kCenter};
    default:
      return {EventType::kLeftMouseDown, EventType::kLeftMouseUp, desktop::MouseButton::kLeft};
  }
}

// The pauses inside a click or a key press are never cut short: a button or key that
// went down always comes up on time.
const base::Context kUncut;

desktop::Point At(int32_t x, int32_t y) { return {static_cast<double>(x), static_cast<double>(y)}; }

base::Result<void> Post(const desktop::Event& e) { return desktop::Get().PostEvent(e); }

void PostMouse(EventType type, int32_t x, int32_t y, desktop::MouseButton button,
               int64_t click_state = 0) {
  desktop::Event e = desktop::MouseEvent(type, At(x, y), button);
  e.click_state = click_state;
  (void)Post(e);  // pointer events have no failure of their own
}

int32_t TruncateToInt32(double v) {
  if (std::isnan(v)) return 0;
  constexpr double lo = std::numeric_limits<int32_t>::min();
  constexpr double hi = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::clamp(std::trunc(v), lo, hi));
}

}  // namespace

void mouse_move(int32_t x, int32_t y) {
  PostMouse(EventType::kMouseMoved, x, y, desktop::MouseButton::kLeft);
}

void mouse_down(int32_t x, int32_t y, int32_t button) {
  ButtonEvents b = ForButton(button);
  PostMouse(b.down, x, y, b.number);
}

void mouse_up(int32_t x, int32_t y, int32_t button) {
  ButtonEvents b = ForButton(button);
  PostMouse(b.up, x, y, b.number);
}

void mouse_click(int32_t x, int32_t y, int32_t button, const Sleeper& sleep) {
  mouse_down(x, y, button);
  sleep(kUncut, milliseconds(50));
  mouse_up(x, y, button);
}

void mouse_double_click(int32_t x, int32_t y, const Sleeper& sleep) {
  const auto left = desktop::MouseButton::kLeft;
  PostMouse(EventType::kLeftMouseDown, x, y, left, 1);
  PostMouse(EventType::kLeftMouseUp, x, y, left, 1);
  sleep(kUncut, milliseconds(50));
  PostMouse(EventType::kLeftMouseDown, x, y, left, 2);
  PostMouse(EventType::kLeftMouseUp, x, y, left, 2);
}

bool mouse_drag(int32_t start_x, int32_t start_y, int32_t end_x, int32_t end_y,
                const base::Context& ctx, const Sleeper& sleep) {
  const auto left = desktop::MouseButton::kLeft;
  PostMouse(EventType::kLeftMouseDown, start_x, start_y, left);
  sleep(ctx, milliseconds(100));
  if (ctx.Done()) {
    PostMouse(EventType::kLeftMouseUp, start_x, start_y, left);
    return false;
  }
  PostMouse(EventType::kLeftMouseDragged, end_x, end_y, left);
  sleep(ctx, milliseconds(50));
  PostMouse(EventType::kLeftMouseUp, end_x, end_y, left);
  return !ctx.Done();
}

void mouse_scroll(int32_t x, int32_t y, int32_t delta_x, int32_t delta_y, const Sleeper& sleep) {
  mouse_move(x, y);
  sleep(kUncut, milliseconds(10));
  desktop::Event wheel =
      desktop::ScrollWheelEvent(desktop::ScrollUnit::kPixel, 2, delta_y, delta_x);
  // A new wheel event sits where the pointer is.
  wheel.location = desktop::Get().PointerLocation();
  (void)Post(wheel);
}

base::Result<void> key_down(uint16_t key_code) {
  return Post(desktop::KeyboardEvent(key_code, true));
}

base::Result<void> key_up(uint16_t key_code) {
  return Post(desktop::KeyboardEvent(key_code, false));
}

base::Result<void> posted_key(const desktop::PostedKey& key, bool down) {
  desktop::Event e = desktop::KeyboardEvent(key.mac_key, down);
  e.keysym = key.keysym;
  return Post(e);
}

base::Result<void> key_press(uint16_t key_code, const Sleeper& sleep) {
  PELKO_RETURN_IF_ERROR(key_down(key_code));
  sleep(kUncut, milliseconds(30));
  return key_up(key_code);
}

base::Result<void> type_char(char32_t c) {
  if (c > 0x10FFFF) c = 0xFFFD;
  desktop::Event down = desktop::KeyboardEvent(0, true);
  if (c > 0xFFFF) {
    c -= 0x10000;
    down.unicode = {static_cast<char16_t>(0xD800 + (c >> 10)),
                    static_cast<char16_t>(0xDC00 + (c & 0x3FF))};
  } else {
    down.unicode = std::u16string(1, static_cast<char16_t>(c));
  }
  PELKO_RETURN_IF_ERROR(Post(down));
  return Post(desktop::KeyboardEvent(0, false));
}

void get_mouse_pos(int32_t& x, int32_t& y) {
  desktop::Point p = desktop::Get().PointerLocation();
  x = TruncateToInt32(p.x);
  y = TruncateToInt32(p.y);
}

}  // namespace input::native
