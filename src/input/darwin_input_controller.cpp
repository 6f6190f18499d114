/*
 * Posts pointer and keyboard events through the native routines, each public method first checking
 * that the desktop can post events and, for most of them, that the pointer or keyboard is free.
 * Keyboard work (chords and typing) first takes the keyboard turn, plus a lock file on X11, and
 * keeps it until the method returns, so two actions' keys cannot interleave. Methods that take a
 * context pause between events through the injected sleeper and stop once the context ends,
 * releasing any keys still held. The random source shapes the smooth pointer path and the gaps
 * between typed characters.
 */
#include "input/darwin_input_controller.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include "base/text.h"
#include "desktop/chords.h"
#include "desktop/desktop.h"
#include "input/keyboard_turn.h"
#include "input/native_events.h"

namespace input {
namespace {

// The nearest integer, halves away from zero, kept inside the 32-bit range.
int32_t Round(double v) {
  // The bounds as doubles, so out-of-range values clamp before the cast: 3e10 gives 2147483647,
  // and -2.5 rounds to -3.
  constexpr double lo = std::numeric_limits<int32_t>::min();
  constexpr double hi = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::clamp(std::round(v), lo, hi));
}

// The keyboard for one action: its turn in this process and, on X11, among this user's
// processes on the display.
struct KeyboardHold {
  // Kept alive for the whole action that took it.
  KeyboardTurn::Held turn;
  // Empty on desktops other than X11.
  base::UniqueFd display;
};

// Takes the in-process turn first, then on X11 the lock file at KeyboardTurn::LockPath().
base::Result<KeyboardHold> TakeKeyboard(const base::Context& ctx) {
  auto turn = KeyboardTurn::Process().Take(ctx);
  if (!turn) return base::Fail(std::move(turn).error());
  base::UniqueFd lock;
  if (desktop::Get().Name() == "x11") {
    auto held = KeyboardTurn::LockFile(ctx, KeyboardTurn::LockPath());
    if (!held) return base::Fail(std::move(held).error());
    lock = std::move(*held);
  }
  return KeyboardHold{std::move(*turn), std::move(lock)};
}

// The failure of an operation that stopped because its context ended.
base::Result<void> Ended(const base::Context& ctx) {
  // Falls back to a generic "context canceled" when the context reports no error of its own.
  return base::Fail(ctx.Err().value_or(base::Error("context canceled")));
}

}  // namespace

DarwinInputController::DarwinInputController()
    : DarwinInputController(RealSleeper(), ProcessRandom()) {}

DarwinInputController::DarwinInputController(Sleeper sleep, RandomSource& random)
    : sleep_(std::move(sleep)), random_(&random) {}

bool DarwinInputController::Pause(const base::Context& ctx, int ms) const {
  // The context is checked again after sleeping, so one that ends during the sleep still yields
  // false.
  if (ms > 0 && !ctx.Done()) sleep_(ctx, std::chrono::milliseconds(ms));
  return !ctx.Done();
}

base::Result<void> DarwinInputController::Click(int x, int y, MouseButton button) {
  PELKO_RETURN_IF_ERROR(desktop::Get().CanPostEvents());
  PELKO_RETURN_IF_ERROR(desktop::Get().InputFree(desktop::InputDevice::kPointer));
  // The native call reports no status, so once both checks pass the click counts as done.
  native::mouse_click(x, y, button, sleep_);
  return base::Ok();
}

base::Result<void> DarwinInputController::DoubleClick(int x, int y) {
  PELKO_RETURN_IF_ERROR(desktop::Get().CanPostEvents());
  PELKO_RETURN_IF_ERROR(desktop::Get().InputFree(desktop::InputDevice::kPointer));
  native::mouse_double_click(x, y, sleep_);
  return base::Ok();
}

base::Result<void> DarwinInputController::Drag(const base::Context& ctx, int start_x, int start_y,
                                               int end_x, int end_y) {
  PELKO_RETURN_IF_ERROR(desktop::Get().CanPostEvents());
  if (ctx.Done()) return Ended(ctx);
  PELKO_RETURN_IF_ERROR(desktop::Get().InputFree(desktop::InputDevice::kPointer));
  // A false return from mouse_drag means the context ended partway.
  if (!native::mouse_drag(start_x, start_y, end_x, end_y, ctx, sleep_)) return Ended(ctx);
  return base::Ok();
}

base::Result<MousePosition> DarwinInputController::GetMousePosition() {
  int32_t x = 0, y = 0;
  native::get_mouse_pos(x, y);
  return MousePosition{x, y};
}

base::Result<void> DarwinInputController::Hotkey(const base::Context& ctx,
                                                 const std::vector<Key>& keys) {
  return Chord(ctx, keys, {});
}

base::Result<void> DarwinInputController::Shortcut(const base::Context& ctx, std::string_view name,
                                                   const std::vector<Key>& keys) {
  return Chord(ctx, keys, name);
}

base::Result<void> DarwinInputController::Chord(const base::Context& ctx,
                                                const std::vector<Key>& keys,
                                                std::string_view shortcut) {
  PELKO_RETURN_IF_ERROR(desktop::Get().CanPostEvents());
  if (keys.empty()) return base::Fail(base::Error("no keys specified"));
  if (ctx.Done()) return Ended(ctx);
  // Key values become the 16-bit codes that desktop::PostedChord takes.
  const std::vector<uint16_t> codes(keys.begin(), keys.end());
  // Resolved before the keyboard is taken, so a chord this desktop cannot post fails without
  // waiting for a turn.
  auto posted = desktop::PostedChord(codes, shortcut);
  if (!posted) return base::Fail(std::move(posted).error());
  auto turn = TakeKeyboard(ctx);
  if (!turn) return base::Fail(std::move(turn).error());
  PELKO_RETURN_IF_ERROR(desktop::Get().InputFree(desktop::InputDevice::kKeyboard));
  const std::vector<desktop::PostedKey>& chord = *posted;
  // On the context's end or a failure the keys that are down come up at once, in
  // reverse order.
  const auto releaseDown = [&](size_t down) {
    while (down-- > 0) (void)native::posted_key(chord[down], false);
  };
  // The last key goes down, waits and comes up with no context check in between, so once every key
  // is held the chord always fires.
  const size_t last = chord.size() - 1;
  // When pressing key i fails, keys 0..i-1 are down, hence releaseDown(i). When the pause after
  // key i ends the context, keys 0..i are down, hence releaseDown(i + 1).
  for (size_t i = 0; i < last; ++i) {
    if (auto r = native::posted_key(chord[i], true); !r) {
      releaseDown(i);
      return r;
    }
    if (!Pause(ctx, 30)) {
      releaseDown(i + 1);
      return Ended(ctx);
    }
  }
  if (auto r = native::posted_key(chord[last], true); !r) {
    releaseDown(last);
    return r;
  }
  // The background context keeps this 30 ms hold from being cut short by the caller's context.
  sleep_(base::Context::Background(), std::chrono::milliseconds(30));
  PELKO_RETURN_IF_ERROR(native::posted_key(chord[last], false));
  // Releases the rest in reverse. With three keys (last = 2), i runs 1 then 0, and if the context
  // ends before key i comes up, keys 0..i are still down.
  for (size_t i = last; i-- > 0;) {
    if (!Pause(ctx, 30)) {
      releaseDown(i + 1);
      return Ended(ctx);
    }
    PELKO_RETURN_IF_ERROR(native::posted_key(chord[i], false));
  }
  return base::Ok();
}

base::Result<void> DarwinInputController::SingleKey(Key key, bool down) {
  PELKO_RETURN_IF_ERROR(desktop::Get().CanPostEvents());
  const uint16_t code = key;
  auto posted = desktop::PostedChord(std::span(&code, 1));
  if (!posted) return base::Fail(std::move(posted).error());
  // The background context means the caller's context cannot cut short the wait for the turn.
  auto turn = TakeKeyboard(base::Context::Background());
  if (!turn) return base::Fail(std::move(turn).error());
  // Only a press needs the keyboard free, so a release goes out even while the device is busy.
  if (down) PELKO_RETURN_IF_ERROR(desktop::Get().InputFree(desktop::InputDevice::kKeyboard));
  for (const auto& k : *posted) PELKO_RETURN_IF_ERROR(native::posted_key(k, down));
  return base::Ok();
}

base::Result<void> DarwinInputController::KeyDown(Key key) { return SingleKey(key, true); }

base::Result<void> DarwinInputController::KeyPress(Key key) {
  // A one-key chord: down, a 30 ms hold, then up, with no context to end it.
  return Chord(base::Context::Background(), {key}, {});
}

base::Result<void> DarwinInputController::KeyUp(Key key) { return SingleKey(key, false); }

base::Result<void> DarwinInputController::MoveTo(int x, int y) {
  PELKO_RETURN_IF_ERROR(desktop::Get().CanPostEvents());
  native::mouse_move(x, y);
  return base::Ok();
}

base::Result<void> DarwinInputController::MoveToSmooth(const base::Context& ctx, int target_x,
                                                       int target_y, int duration_ms) {
  PELKO_RETURN_IF_ERROR(desktop::Get().CanPostEvents());
  if (ctx.Done()) return Ended(ctx);
  // At least five steps. With 500 ms that is 31 steps of 16 ms each; with 40 ms it is 5 steps of 8
  // ms each.
  const int steps = std::max(duration_ms / 16, 5);
  int32_t cx = 0, cy = 0;
  native::get_mouse_pos(cx, cy);
  // Drawn once, before the loop, so a single curve is followed for the whole move.
  const double r1 = random_->NextDouble();
  const double r2 = random_->NextDouble();
  const double r3 = random_->NextDouble();
  const double r4 = random_->NextDouble();

  const double x0 = cx, y0 = cy;
  const double x3 = target_x, y3 = target_y;
  const double dx = x3 - x0, dy = y3 - y0;
  // The jitter is proportional to the distance along each axis, so a move along one
  // axis stays on it.
  const double x1 = x0 + 0.3 * dx + (r1 - 0.5) * dx * 0.2;
  // The x control points sit near 30% and 70% of the way, varied by up to ±10% of dx. The y
  // control points sit near 10% and 90%, varied by up to ±15% of dy.
  const double y1 = y0 + 0.1 * dy + (r2 - 0.5) * dy * 0.3;
  const double x2 = x0 + 0.7 * dx + (r3 - 0.5) * dx * 0.2;
  const double y2 = y0 + 0.9 * dy + (r4 - 0.5) * dy * 0.3;

  const int pause = duration_ms / steps;
  for (int i = 1; i <= steps; ++i) {
    // At i == steps, t0 and t are both 1, so the last curve point is exactly the target.
    const double t0 = static_cast<double>(i) / steps;
    const double t = t0 * t0 * (3 - 2 * t0);  // smoothstep: slow start, slow end
    const double u = 1 - t;
    const double x = u * u * u * x0 + 3 * u * u * t * x1 + 3 * u * t * t * x2 + t * t * t * x3;
    const double y = u * u * u * y0 + 3 * u * u * t * y1 + 3 * u * t * t * y2 + t * t * t * y3;
    native::mouse_move(Round(x), Round(y));
    if (!Pause(ctx, pause)) return Ended(ctx);
  }
  native::mouse_move(target_x, target_y);
  return base::Ok();
}

base::Result<void> DarwinInputController::Scroll(int x, int y, int delta_x, int delta_y) {
  PELKO_RETURN_IF_ERROR(desktop::Get().CanPostEvents());
  // Scrolling, like clicking, needs the pointer free.
  PELKO_RETURN_IF_ERROR(desktop::Get().InputFree(desktop::InputDevice::kPointer));
  native::mouse_scroll(x, y, delta_x, delta_y, sleep_);
  return base::Ok();
}

base::Result<void> DarwinInputController::Type(const base::Context& ctx, std::string_view text) {
  PELKO_RETURN_IF_ERROR(desktop::Get().CanPostEvents());
  // Empty text succeeds without taking the keyboard, even when the context has already ended.
  if (text.empty()) return base::Ok();
  if (ctx.Done()) return Ended(ctx);
  auto turn = TakeKeyboard(ctx);
  if (!turn) return base::Fail(std::move(turn).error());
  PELKO_RETURN_IF_ERROR(desktop::Get().InputFree(desktop::InputDevice::kKeyboard));
  while (!text.empty()) {
    const auto [c, size] = base::DecodeRune(text);  // U+FFFD for each invalid byte
    text.remove_prefix(size);
    PELKO_RETURN_IF_ERROR(native::type_char(c));
    // A context that ends after the last character leaves the text typed whole.
    if (!Pause(ctx, 40 + random_->NextInt(60)) && !text.empty()) return Ended(ctx);
  }
  return base::Ok();
}

std::unique_ptr<InputController> NewInputController() {
  // Uses the real sleeper and the process-wide random source.
  return std::make_unique<DarwinInputController>();
}

}  // namespace input
