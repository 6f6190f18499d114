#pragma once
// input::InputController: the mouse and keyboard of the desktop, driven by synthetic
// events as if a person used them. It checks nothing: callers pass the guardrails (and,
// for agent tools, the approval gateway) first. Each operation blocks its caller for
// the pauses it makes. Implementations hold no lock and are thread-safe; events of
// callers on different threads interleave.
//
// The long operations (a smooth move, typing, a drag, a key combination) take a context:
// when it ends (a client that hung up, the shutdown) they stop at the next safe point,
// with no key or button left down, and fail with the context's error ("context
// canceled"). The short ones (a click, a key press, a scroll) run their fixed pauses to
// the end.
//
//   auto input = input::NewInputController();
//   input->Click(640, 400, input::MouseLeft);
//   input->Hotkey(ctx, {input::KeyCommand, input::KeyS});

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "input/key.h"

namespace input {

// A pointer position in whole points of the global display space.
struct MousePosition {
  int x = 0;
  int y = 0;
  friend bool operator==(const MousePosition&, const MousePosition&) = default;
};

// Coordinates are whole points in the global display space (origin at the top-left
// corner of the main display, y downward); values outside every display are posted as
// they are. Every operation that posts events fails, before it posts any, when the
// desktop cannot take synthetic events (desktop::Desktop::CanPostEvents) or another
// client holds the device (desktop::Desktop::InputFree); the ones that take a context
// fail when it ends, and Hotkey for an empty list. GetMousePosition does not fail.
//
// Keys are posted in the form the desktop gives them (desktop::PostedChord: Command is
// Control on X11); a chord with no equivalent there fails, and so does text with a
// character no key gives, naming it. Keyboard operations take their turn one after
// another in the order they came (input::KeyboardTurn), so no two chords or texts mix;
// a wait for the turn ends with the operation's context.
class InputController {
 public:
  virtual ~InputController() = default;

  // Button down and, 50 ms later, up at (x, y); no move before it.
  [[nodiscard]] virtual base::Result<void> Click(int x, int y, MouseButton button) = 0;
  // Two left clicks 50 ms apart, click states 1 and 2.
  [[nodiscard]] virtual base::Result<void> DoubleClick(int x, int y) = 0;
  // Left down at the start, 100 ms, dragged to the end, 50 ms, left up at the end. When
  // `ctx` ends, the button comes up at once where the pointer is.
  [[nodiscard]] virtual base::Result<void> Drag(const base::Context& ctx, int start_x, int start_y,
                                                int end_x, int end_y) = 0;
  // The pointer position, each coordinate cut toward zero.
  [[nodiscard]] virtual base::Result<MousePosition> GetMousePosition() = 0;
  // The keys pressed in order and released in reverse, 30 ms apart; fails with
  // "no keys specified" for an empty list. When `ctx` ends, the keys that are down come
  // up at once, in reverse order.
  [[nodiscard]] virtual base::Result<void> Hotkey(const base::Context& ctx,
                                                  const std::vector<Key>& keys) = 0;
  // A named shortcut's keys (the name as the shortcut table gives it, "back"): as
  // Hotkey, in the form this desktop gives that shortcut where its keys alone would mean
  // something else here.
  [[nodiscard]] virtual base::Result<void> Shortcut(const base::Context& ctx, std::string_view name,
                                                    const std::vector<Key>& keys) {
    (void)name;
    return Hotkey(ctx, keys);
  }
  // The key stays down until KeyUp.
  [[nodiscard]] virtual base::Result<void> KeyDown(Key key) = 0;
  // Down, 30 ms, up.
  [[nodiscard]] virtual base::Result<void> KeyPress(Key key) = 0;
  [[nodiscard]] virtual base::Result<void> KeyUp(Key key) = 0;
  [[nodiscard]] virtual base::Result<void> MoveTo(int x, int y) = 0;
  // A slightly bent, eased path to the target taking about `duration_ms`. When `ctx`
  // ends, the pointer stays where the path has brought it.
  [[nodiscard]] virtual base::Result<void> MoveToSmooth(const base::Context& ctx, int target_x,
                                                        int target_y, int duration_ms) = 0;
  // A move to (x, y), 10 ms, then one wheel event in pixels: vertical `delta_y`,
  // horizontal `delta_x`.
  [[nodiscard]] virtual base::Result<void> Scroll(int x, int y, int delta_x, int delta_y) = 0;
  // Types `text` (UTF-8; each invalid byte types U+FFFD) one character at a time, 40 to
  // 99 ms after each. When `ctx` ends, no further character is typed.
  [[nodiscard]] virtual base::Result<void> Type(const base::Context& ctx,
                                                std::string_view text) = 0;
};

// A controller over the process desktop with real pauses and the process-wide random
// generator. Any number of them behave the same.
[[nodiscard]] std::unique_ptr<InputController> NewInputController();

}  // namespace input
