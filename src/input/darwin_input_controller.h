#pragma once
// input::DarwinInputController: the input controller over the native event routines:
// timing, the smooth pointer path, the typing loop and key combinations. It keeps no
// state between calls, only the sleeper and random source it was made with (the real
// ones by default), so it is thread-safe when they are. Owned by whoever makes it.

#include <string_view>
#include <vector>

#include "input/input_controller.h"
#include "input/pacing.h"

namespace input {

class DarwinInputController final : public InputController {
 public:
  DarwinInputController();
  // `random` must outlive the controller.
  DarwinInputController(Sleeper sleep, RandomSource& random);

  // InputController
  base::Result<void> Click(int x, int y, MouseButton button) override;
  base::Result<void> DoubleClick(int x, int y) override;
  base::Result<void> Drag(const base::Context& ctx, int start_x, int start_y, int end_x,
                          int end_y) override;
  base::Result<MousePosition> GetMousePosition() override;
  base::Result<void> Hotkey(const base::Context& ctx, const std::vector<Key>& keys) override;
  base::Result<void> Shortcut(const base::Context& ctx, std::string_view name,
                              const std::vector<Key>& keys) override;
  base::Result<void> KeyDown(Key key) override;
  base::Result<void> KeyPress(Key key) override;
  base::Result<void> KeyUp(Key key) override;
  base::Result<void> MoveTo(int x, int y) override;
  base::Result<void> MoveToSmooth(const base::Context& ctx, int target_x, int target_y,
                                  int duration_ms) override;
  base::Result<void> Scroll(int x, int y, int delta_x, int delta_y) override;
  base::Result<void> Type(const base::Context& ctx, std::string_view text) override;

 private:
  // Sleeps `ms` milliseconds (nothing for zero or less), less when `ctx` ends first;
  // false when `ctx` has ended.
  [[nodiscard]] bool Pause(const base::Context& ctx, int ms) const;
  // The chord of `keys` as this desktop posts it, the keys held in order and released in
  // reverse, 30 ms apart.
  [[nodiscard]] base::Result<void> Chord(const base::Context& ctx, const std::vector<Key>& keys,
                                         std::string_view shortcut);
  // One key down or up in its posted form, on its own.
  [[nodiscard]] base::Result<void> SingleKey(Key key, bool down);

  Sleeper sleep_;
  RandomSource* random_;
};

}  // namespace input
