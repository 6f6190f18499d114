#include "desktop/chords.h"

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace desktop {
namespace {

struct MacKey {
  uint16_t code;
  KeySym sym;
};

// macOS virtual key codes of the ANSI layout and the X keysyms of the same keys, with
// Command as Control.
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
    {54, XK_Control_R},
    {55, XK_Control_L},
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
enum Mod : unsigned { kCmd = 1, kShift = 2, kOption = 4, kCtrl = 8 };

unsigned ModOf(uint16_t code) {
  switch (code) {
    case 54:
    case 55:
      return kCmd;
    case 56:
    case 60:
      return kShift;
    case 58:
    case 61:
      return kOption;
    case 59:
    case 62:
      return kCtrl;
    default:
      return 0;
  }
}

// The system chords whose Linux form differs: macOS modifiers and main key, what they
// post here (modifiers first, the main key last), or why nothing can.
struct Translation {
  unsigned mods;
  uint16_t key;
  std::string_view shortcut;  // only for this named shortcut; empty: any
  std::array<KeySym, 3> posted;
  std::string_view unavailable;  // the chord's meaning, when nothing here does it
};

constexpr Translation kTranslations[] = {
    // App switching belongs to the window manager, which binds Alt+Tab.
    {kCmd, 48, {}, {XK_Alt_L, XK_Tab}, {}},
    {kCmd | kShift, 48, {}, {XK_Alt_L, XK_Shift_L, XK_Tab}, {}},
    {kCtrl | kCmd, 3, {}, {XK_F11}, {}},
    {kCmd | kShift, 20, {}, {XK_Print}, {}},
    {kCmd | kShift, 21, {}, {XK_Shift_L, XK_Print}, {}},
    {kCmd, 123, "back", {XK_Alt_L, XK_Left}, {}},
    {kCmd, 124, "forward", {XK_Alt_L, XK_Right}, {}},
    // In a text field Cmd+arrows go to the ends of the line and of the text, Option+arrows
    // by words; Shift extends the selection the same way.
    {kCmd, 123, {}, {XK_Home}, {}},
    {kCmd, 124, {}, {XK_End}, {}},
    {kCmd, 126, {}, {XK_Control_L, XK_Home}, {}},
    {kCmd, 125, {}, {XK_Control_L, XK_End}, {}},
    {kCmd | kShift, 123, {}, {XK_Shift_L, XK_Home}, {}},
    {kCmd | kShift, 124, {}, {XK_Shift_L, XK_End}, {}},
    {kCmd | kShift, 126, {}, {XK_Control_L, XK_Shift_L, XK_Home}, {}},
    {kCmd | kShift, 125, {}, {XK_Control_L, XK_Shift_L, XK_End}, {}},
    {kOption, 123, {}, {XK_Control_L, XK_Left}, {}},
    {kOption, 124, {}, {XK_Control_L, XK_Right}, {}},
    {kOption | kShift, 123, {}, {XK_Control_L, XK_Shift_L, XK_Left}, {}},
    {kOption | kShift, 124, {}, {XK_Control_L, XK_Shift_L, XK_Right}, {}},
    {kCmd, 49, {}, {}, "Spotlight"},
};

// Command with M or H would be Control+M or Control+H: Enter and Backspace in a
// terminal. No window manager binding stands for minimize or hide here.
// Nothing when it can be posted; else its meaning (empty where it has no name).
std::optional<std::string_view> Unpostable(unsigned mods, uint16_t key) {
  if (!(mods & kCmd) || (key != 46 && key != 4)) return std::nullopt;
  if (mods != kCmd) return std::string_view();
  return key == 46 ? "Minimize" : "Hide";
}

std::optional<uint16_t> MacKeyOf(KeySym sym) {
  for (const auto& k : kMacKeys)
    if (k.sym == sym && k.code != 54) return k.code;
  return std::nullopt;
}

PostedKey Posted(KeySym sym) {
  return {static_cast<uint32_t>(sym), MacKeyOf(sym).value_or(kNoMacKey)};
}

std::string KeyName(KeySym sym) {
  switch (sym) {
    case XK_Control_L:
    case XK_Control_R:
      return "Control";
    case XK_Shift_L:
    case XK_Shift_R:
      return "Shift";
    case XK_Alt_L:
    case XK_Alt_R:
      return "Alt";
    case XK_BackSpace:
      return "BackSpace";
    default:
      break;
  }
  const char* name = XKeysymToString(sym);
  if (!name) return fmt::format("0x{:x}", sym);
  std::string s = name;
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

std::optional<uint32_t> PostedKeySym(uint16_t mac_key) {
  for (const auto& k : kMacKeys)
    if (k.code == mac_key) return static_cast<uint32_t>(k.sym);
  return std::nullopt;
}

base::Result<std::vector<PostedKey>> PostedChord(std::span<const uint16_t> mac_keys,
                                                 std::string_view shortcut) {
  // A chord of modifiers and one main key, the main key last, is looked up whole.
  unsigned mods = 0;
  bool simple = !mac_keys.empty() && ModOf(mac_keys.back()) == 0;
  for (size_t i = 0; simple && i + 1 < mac_keys.size(); ++i) {
    const unsigned m = ModOf(mac_keys[i]);
    if (m == 0) simple = false;
    mods |= m;
  }
  if (simple) {
    const uint16_t key = mac_keys.back();
    auto unavailable = [&](std::string_view meaning) {
      std::string chord = MacChordText(mac_keys);
      if (!meaning.empty()) chord += " (" + std::string(meaning) + ")";
      return base::Fail(base::Error(chord + " is not available on this desktop"));
    };
    if (auto why = Unpostable(mods, key)) return unavailable(*why);
    for (const auto& t : kTranslations) {
      if (t.mods != mods || t.key != key) continue;
      if (!t.shortcut.empty() && t.shortcut != shortcut) continue;
      if (!t.unavailable.empty()) return unavailable(t.unavailable);
      std::vector<PostedKey> out;
      for (KeySym sym : t.posted)
        if (sym != NoSymbol) out.push_back(Posted(sym));
      return out;
    }
  }
  std::vector<PostedKey> out;
  out.reserve(mac_keys.size());
  for (uint16_t code : mac_keys)
    out.push_back({PostedKeySym(code).value_or(0), code == 54   ? uint16_t{62}
                                                   : code == 55 ? uint16_t{59}
                                                                : code});
  return out;
}

std::string ChordText(std::span<const PostedKey> keys) {
  std::string out;
  for (const auto& k : keys) {
    if (!out.empty()) out += '+';
    out += KeyName(k.keysym);
  }
  return out;
}

std::string MacChordText(std::span<const uint16_t> mac_keys) {
  std::string out;
  for (uint16_t code : mac_keys) {
    if (!out.empty()) out += '+';
    switch (ModOf(code)) {
      case kCmd:
        out += "Cmd";
        continue;
      case kShift:
        out += "Shift";
        continue;
      case kOption:
        out += "Option";
        continue;
      case kCtrl:
        out += "Ctrl";
        continue;
      default:
        break;
    }
    if (code == 51) {
      out += "Delete";
      continue;
    }
    auto sym = PostedKeySym(code);
    out += sym ? KeyName(*sym) : std::to_string(code);
  }
  return out;
}

}  // namespace desktop
