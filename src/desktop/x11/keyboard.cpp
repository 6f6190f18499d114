#include "desktop/x11/keyboard.h"

#include <X11/XF86keysym.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <thread>

namespace desktop::x11 {
namespace {

struct MacKey {
  uint16_t code;
  KeySym sym;
};

// macOS virtual key codes of the ANSI layout and the X keysyms of the same keys.
constexpr MacKey kMacKeys[] = {
    {0, XK_a},
    {1, XK_s},
    {2, XK_d},
    {3, XK_f},
    {4, XK_h},
    {5, XK_g},
    {6, XK_z},
    {7, XK_x},
    {8, XK_c},
    {9, XK_v},
    {10, XK_section},
    {11, XK_b},
    {12, XK_q},
    {13, XK_w},
    {14, XK_e},
    {15, XK_r},
    {16, XK_y},
    {17, XK_t},
    {18, XK_1},
    {19, XK_2},
    {20, XK_3},
    {21, XK_4},
    {22, XK_6},
    {23, XK_5},
    {24, XK_equal},
    {25, XK_9},
    {26, XK_7},
    {27, XK_minus},
    {28, XK_8},
    {29, XK_0},
    {30, XK_bracketright},
    {31, XK_o},
    {32, XK_u},
    {33, XK_bracketleft},
    {34, XK_i},
    {35, XK_p},
    {36, XK_Return},
    {37, XK_l},
    {38, XK_j},
    {39, XK_apostrophe},
    {40, XK_k},
    {41, XK_semicolon},
    {42, XK_backslash},
    {43, XK_comma},
    {44, XK_slash},
    {45, XK_n},
    {46, XK_m},
    {47, XK_period},
    {48, XK_Tab},
    {49, XK_space},
    {50, XK_grave},
    {51, XK_BackSpace},
    {53, XK_Escape},
    {54, XK_Super_R},
    {55, XK_Super_L},
    {56, XK_Shift_L},
    {57, XK_Caps_Lock},
    {58, XK_Alt_L},
    {59, XK_Control_L},
    {60, XK_Shift_R},
    {61, XK_Alt_R},
    {62, XK_Control_R},
    {64, XK_F17},
    {65, XK_KP_Decimal},
    {67, XK_KP_Multiply},
    {69, XK_KP_Add},
    {71, XK_Clear},
    {72, XF86XK_AudioRaiseVolume},
    {73, XF86XK_AudioLowerVolume},
    {74, XF86XK_AudioMute},
    {75, XK_KP_Divide},
    {76, XK_KP_Enter},
    {78, XK_KP_Subtract},
    {79, XK_F18},
    {80, XK_F19},
    {81, XK_KP_Equal},
    {82, XK_KP_0},
    {83, XK_KP_1},
    {84, XK_KP_2},
    {85, XK_KP_3},
    {86, XK_KP_4},
    {87, XK_KP_5},
    {88, XK_KP_6},
    {89, XK_KP_7},
    {90, XK_F20},
    {91, XK_KP_8},
    {92, XK_KP_9},
    {96, XK_F5},
    {97, XK_F6},
    {98, XK_F7},
    {99, XK_F3},
    {100, XK_F8},
    {101, XK_F9},
    {103, XK_F11},
    {105, XK_F13},
    {106, XK_F16},
    {107, XK_F14},
    {109, XK_F10},
    {111, XK_F12},
    {113, XK_F15},
    {114, XK_Help},
    {115, XK_Home},
    {116, XK_Prior},
    {117, XK_Delete},
    {118, XK_F4},
    {119, XK_End},
    {120, XK_F2},
    {121, XK_Next},
    {122, XK_F1},
    {123, XK_Left},
    {124, XK_Right},
    {125, XK_Down},
    {126, XK_Up},
};

}  // namespace

std::optional<KeySym> KeySymForMacKey(uint16_t key_code) {
  for (const auto& k : kMacKeys)
    if (k.code == key_code) return k.sym;
  return std::nullopt;
}

KeySym KeySymForChar(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\r':
      return XK_Return;
    case U'\t':
      return XK_Tab;
    case U'\b':
      return XK_BackSpace;
    default:
      break;
  }
  if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c > 0x10FFFF) return 0;
  if (c <= 0xFF) return c;
  return 0x1000000 + c;
}

Keyboard::Keyboard(::Display* dpy) : dpy_(dpy) {
  XDisplayKeycodes(dpy_, &min_code_, &max_code_);
  LoadMapping();
  for (int code = max_code_; code >= min_code_; --code) {
    bool empty = true;
    for (int i = 0; i < per_code_; ++i)
      if (map_[(code - min_code_) * per_code_ + i] != NoSymbol) empty = false;
    if (empty) spare_.push_back(static_cast<KeyCode>(code));
    if (spare_.size() == 8) break;
  }
}

void Keyboard::LoadMapping() {
  int count = max_code_ - min_code_ + 1;
  KeySym* syms = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min_code_), count, &per_code_);
  map_.assign(syms, syms + count * per_code_);
  XFree(syms);
}

std::optional<Keyboard::Place> Keyboard::Find(KeySym sym) const {
  for (int column : {0, 1})
    for (int code = min_code_; code <= max_code_; ++code)
      if (column < per_code_ && map_[(code - min_code_) * per_code_ + column] == sym)
        return Place{static_cast<KeyCode>(code), column == 1};
  return std::nullopt;
}

std::optional<Keyboard::Place> Keyboard::Obtain(KeySym sym) {
  if (auto p = Find(sym)) return p;
  if (spare_.empty()) return std::nullopt;
  KeyCode code = spare_[next_spare_];
  next_spare_ = (next_spare_ + 1) % spare_.size();
  // A client may still be reading the last key typed on this keycode.
  if (auto it = remapped_at_.find(code); it != remapped_at_.end()) {
    auto ready = it->second + kRemapHold;
    if (auto now = std::chrono::steady_clock::now(); now < ready)
      std::this_thread::sleep_for(ready - now);
  }
  KeySym both[2] = {sym, sym};  // the same with and without Shift
  XChangeKeyboardMapping(dpy_, code, 2, both, 1);
  XSync(dpy_, False);
  for (int i = 0; i < per_code_; ++i)
    map_[(code - min_code_) * per_code_ + i] = i < 2 ? sym : NoSymbol;
  remapped_at_[code] = std::chrono::steady_clock::now();
  return Place{code, false};
}

void Keyboard::Tap(Place p) {
  const KeyCode shift = XKeysymToKeycode(dpy_, XK_Shift_L);
  if (p.shifted) XTestFakeKeyEvent(dpy_, shift, True, CurrentTime);
  XTestFakeKeyEvent(dpy_, p.code, True, CurrentTime);
  XTestFakeKeyEvent(dpy_, p.code, False, CurrentTime);
  if (p.shifted) XTestFakeKeyEvent(dpy_, shift, False, CurrentTime);
  XSync(dpy_, False);
}

void Keyboard::KeyDown(uint16_t mac_key) {
  auto sym = KeySymForMacKey(mac_key);
  if (!sym) return;
  auto p = Obtain(*sym);
  if (!p) return;
  XTestFakeKeyEvent(dpy_, p->code, True, CurrentTime);
  XSync(dpy_, False);
  pressed_[mac_key] = p->code;
}

void Keyboard::KeyUp(uint16_t mac_key) {
  auto it = pressed_.find(mac_key);
  if (it == pressed_.end()) return;  // never pressed here: nothing is down
  XTestFakeKeyEvent(dpy_, it->second, False, CurrentTime);
  XSync(dpy_, False);
  pressed_.erase(it);
}

void Keyboard::Type(std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    KeySym sym = KeySymForChar(c);
    if (sym == 0) continue;
    if (auto p = Obtain(sym)) Tap(*p);
  }
}

}  // namespace desktop::x11
