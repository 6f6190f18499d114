#pragma once
// desktop::x11::Keyboard: keyboard input through XTest. macOS virtual key codes become X
// keysyms by a table (Command = Super, Option = Alt); typed characters become keysyms
// (Latin-1 for U+0020–U+00FF, 0x1000000 + code point above) and, when the keymap lacks
// one, are put on a spare keycode for the moment. A remapped keycode keeps its keysym
// for a while and several spare keycodes take turns, since clients read a key after the
// fact and would see the next mapping. Used under its desktop's lock.

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace desktop::x11 {

// The X keysym of a macOS virtual key code; nothing for codes X has no key for.
[[nodiscard]] std::optional<KeySym> KeySymForMacKey(uint16_t key_code);

// The keysym that types `c` (Return for a line end, Tab, BackSpace); 0 for other controls.
[[nodiscard]] KeySym KeySymForChar(char32_t c);

// How long a remapped keycode keeps its keysym before it may be reused.
inline constexpr std::chrono::milliseconds kRemapHold{60};

class Keyboard {
 public:
  explicit Keyboard(::Display* dpy);

  void KeyDown(uint16_t mac_key);
  void KeyUp(uint16_t mac_key);
  // Types every character of `text` (UTF-16) with a press and a release each.
  void Type(std::u16string_view text);

 private:
  struct Place {
    KeyCode code;
    bool shifted;
  };
  std::optional<Place> Find(KeySym sym) const;
  // A keycode that produces `sym` without modifiers, remapping a spare one if needed.
  std::optional<Place> Obtain(KeySym sym);
  void LoadMapping();
  void Tap(Place p);

  ::Display* dpy_;
  int min_code_ = 8;
  int max_code_ = 255;
  int per_code_ = 0;
  std::vector<KeySym> map_;  // (max - min + 1) × per_code_
  std::vector<KeyCode> spare_;
  size_t next_spare_ = 0;
  std::map<KeyCode, std::chrono::steady_clock::time_point> remapped_at_;
  std::map<uint16_t, KeyCode> pressed_;  // mac key → keycode pressed for it
};

}  // namespace desktop::x11
