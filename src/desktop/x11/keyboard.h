#pragma once
// desktop::x11::Keyboard: keyboard input through XTest on a connection of its own, so
// that it can follow the server's keyboard as it changes (XKB map notifications; the
// layout group and the lock and latch state are read before every key).
//
// A typed character is posted on a key that gives exactly its keysym (Latin-1 for
// U+0020–U+00FF, 0x1000000 + code point above) in the current group and lock state,
// with Shift or the third-level shift held where that key needs them; where no key
// does, a spare keycode is given the keysym for the moment. A remapped keycode keeps its
// keysym for a while and several spare keycodes take turns, since clients read a key
// after the fact and would see the next mapping. Chord keys are pressed by keysym on
// the key that carries it, whatever the lock state. The user's group and lock state are
// never changed. Thread-safe.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/x11/connection.h"

namespace desktop::x11 {

// The keysym that types `c` (Return for a line end, Tab, BackSpace); 0 for other controls.
[[nodiscard]] KeySym KeySymForChar(char32_t c);

// How long a remapped keycode keeps its keysym before it may be reused.
inline constexpr std::chrono::milliseconds kRemapHold{60};

class Keyboard {
 public:
  // Opens a connection of its own to `display_name`.
  [[nodiscard]] static base::Result<std::unique_ptr<Keyboard>> Open(std::string_view display_name);
  ~Keyboard();

  // A chord key, pressed or released by keysym. A key pressed here is released on the
  // keycode it went down on, whatever changed meanwhile.
  [[nodiscard]] base::Result<void> Key(uint32_t keysym, bool down);
  // Types every character of `text` (UTF-16) with a press and a release each; fails,
  // naming the first character no key can give, before typing that one.
  [[nodiscard]] base::Result<void> Type(std::u16string_view text);
  // Fails while another client holds a keyboard grab, which would take or swallow
  // what is posted.
  [[nodiscard]] base::Result<void> Free();

 private:
  struct Place {
    KeyCode code = 0;
    unsigned mods = 0;  // the modifiers to hold while it is pressed
  };
  explicit Keyboard(std::unique_ptr<Connection> conn);
  void Refresh();
  void LoadMap();
  // A key that types `c` (keysym `sym`) in `group` with the modifiers `state` on.
  [[nodiscard]] std::optional<Place> FindTyping(KeySym sym, char32_t c, int group, unsigned state,
                                                std::optional<KeyCode> only) const;
  [[nodiscard]] std::optional<KeyCode> FindChordKey(KeySym sym, int group) const;
  [[nodiscard]] std::optional<KeyCode> Remap(KeySym sym);
  [[nodiscard]] std::optional<KeyCode> CodeOf(KeySym sym) const;
  void Tap(const Place& p);

  std::mutex mu_;
  std::unique_ptr<Connection> conn_;
  ::Display* dpy_;
  int xkb_event_ = 0;
  XkbDescPtr xkb_ = nullptr;
  unsigned level3_mask_ = 0;  // the modifier the third-level shift sets; 0 when none
  std::vector<KeyCode> spare_;
  size_t next_spare_ = 0;
  std::map<KeyCode, std::chrono::steady_clock::time_point> remapped_at_;
  std::map<KeyCode, KeySym> given_;      // the first keysym each spare keycode was given
  std::map<uint32_t, KeyCode> pressed_;  // chord keysym → keycode pressed for it
};

}  // namespace desktop::x11
