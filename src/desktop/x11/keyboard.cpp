#include "desktop/x11/keyboard.h"

#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fmt/core.h>
#include <xkbcommon/xkbcommon.h>

#include <thread>

#include "base/text.h"

namespace desktop::x11 {
namespace {

// How many spare keycodes take turns for characters the keymap lacks.
constexpr size_t kSpareKeys = 8;

// The character quoted (escaped where it does not print) and by code point.
std::string CharName(char32_t c) {
  std::string s;
  base::AppendUTF8(s, c);
  return fmt::format("{} (U+{:04X})", base::Quote(s), static_cast<uint32_t>(c));
}

}  // namespace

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

base::Result<std::unique_ptr<Keyboard>> Keyboard::Open(std::string_view display_name) {
  auto conn = Connection::Open(display_name);
  if (!conn) return base::Fail(conn.error());
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension((*conn)->Get(), &opcode, &event, &error, &major, &minor))
    return base::Fail(base::Error("the X server has no XKEYBOARD extension"));
  return std::unique_ptr<Keyboard>(new Keyboard(std::move(*conn)));
}

Keyboard::Keyboard(std::unique_ptr<Connection> conn) : conn_(std::move(conn)), dpy_(conn_->Get()) {
  int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  XkbQueryExtension(dpy_, &opcode, &xkb_event_, &error, &major, &minor);
  const unsigned mask = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
  XkbSelectEvents(dpy_, XkbUseCoreKbd, mask, mask);
  LoadMap();
}

Keyboard::~Keyboard() {
  if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
}

void Keyboard::LoadMap() {
  if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
  xkb_ = XkbGetMap(dpy_, XkbAllMapComponentsMask, XkbUseCoreKbd);
  level3_mask_ = 0;
  spare_.clear();
  if (!xkb_) return;
  if (auto code = CodeOf(XK_ISO_Level3_Shift)) level3_mask_ = xkb_->map->modmap[*code];
  for (int code = xkb_->max_key_code; code >= xkb_->min_key_code && spare_.size() < kSpareKeys;
       --code) {
    const auto k = static_cast<KeyCode>(code);
    // Ours while it still carries what we put there; a new layout may have taken it.
    const auto ours = given_.find(k);
    const bool still_ours = ours != given_.end() && XkbKeyNumSyms(xkb_, k) > 0 &&
                            XkbKeySymEntry(xkb_, k, 0, 0) == ours->second;
    if (XkbKeyNumSyms(xkb_, k) == 0 || still_ours) spare_.push_back(k);
  }
  if (next_spare_ >= spare_.size()) next_spare_ = 0;
}

// Takes the notifications that arrived since the last key: a changed map is read again.
void Keyboard::Refresh() {
  bool changed = xkb_ == nullptr;
  while (XPending(dpy_) > 0) {
    XEvent ev;
    XNextEvent(dpy_, &ev);
    if (ev.type == MappingNotify) {
      XRefreshKeyboardMapping(&ev.xmapping);
      changed = true;
    } else if (ev.type == xkb_event_) {
      changed = true;
    }
  }
  if (changed) LoadMap();
}

std::optional<KeyCode> Keyboard::CodeOf(KeySym sym) const {
  if (!xkb_) return std::nullopt;
  for (int level = 0; level < 4; ++level)
    for (int group = 0; group < XkbNumKbdGroups; ++group)
      for (int code = xkb_->min_key_code; code <= xkb_->max_key_code; ++code) {
        const auto k = static_cast<KeyCode>(code);
        if (group < XkbKeyNumGroups(xkb_, k) && level < XkbKeyGroupWidth(xkb_, k, group) &&
            XkbKeySymEntry(xkb_, k, level, group) == sym)
          return k;
      }
  return std::nullopt;
}

std::optional<Keyboard::Place> Keyboard::FindTyping(KeySym sym, char32_t c, int group,
                                                    unsigned state,
                                                    std::optional<KeyCode> only) const {
  if (!xkb_) return std::nullopt;
  std::vector<unsigned> holds = {0, ShiftMask};
  if (level3_mask_) holds.insert(holds.end(), {level3_mask_, level3_mask_ | ShiftMask});
  for (unsigned hold : holds) {
    for (int code = xkb_->min_key_code; code <= xkb_->max_key_code; ++code) {
      const auto k = static_cast<KeyCode>(code);
      if (only && k != *only) continue;
      const unsigned mods = state | hold;
      unsigned consumed = 0;
      KeySym got = NoSymbol;
      if (!XkbTranslateKeyCode(xkb_, k, XkbBuildCoreState(mods, group), &consumed, &got)) continue;
      // The keysym itself, or one that stands for the same character (the layouts' own
      // Cyrillic or Greek keysyms for their letters).
      if (got != sym && (c < 0x20 || xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(got)) != c))
        continue;
      // A held modifier the key does not use would reach the client as a chord.
      if (hold & ~consumed) continue;
      // A Lock the key does not use makes clients upper-case a lower-case letter.
      if ((mods & LockMask) && !(consumed & LockMask)) {
        KeySym lower = 0, upper = 0;
        XConvertCase(got, &lower, &upper);
        if (lower != upper && got == lower) continue;
      }
      return Place{k, hold};
    }
  }
  return std::nullopt;
}

std::optional<KeyCode> Keyboard::FindChordKey(KeySym sym, int group) const {
  if (!xkb_) return std::nullopt;
  // The key that carries the keysym on its first level, in the active group first.
  for (int code = xkb_->min_key_code; code <= xkb_->max_key_code; ++code) {
    const auto k = static_cast<KeyCode>(code);
    const int groups = XkbKeyNumGroups(xkb_, k);
    if (groups > 0 && XkbKeySymEntry(xkb_, k, 0, group % groups) == sym) return k;
  }
  return CodeOf(sym);
}

std::optional<KeyCode> Keyboard::Remap(KeySym sym) {
  if (spare_.empty() || !xkb_) return std::nullopt;
  const KeyCode code = spare_[next_spare_];
  next_spare_ = (next_spare_ + 1) % spare_.size();
  // A client may still be reading the last key typed on this keycode.
  if (auto it = remapped_at_.find(code); it != remapped_at_.end()) {
    auto ready = it->second + kRemapHold;
    if (auto now = std::chrono::steady_clock::now(); now < ready)
      std::this_thread::sleep_for(ready - now);
  }
  // A cased letter gets both cases on a letter key's type, which uses Shift and Lock as a
  // letter key does (clients upper-case a key whose type leaves Lock unused); anything
  // else one level.
  KeySym lower = 0, upper = 0;
  XConvertCase(sym, &lower, &upper);
  const bool cased = lower != upper;
  int type = cased ? XkbAlphabeticIndex : XkbOneLevelIndex;
  XkbMapChangesRec changes{};
  if (XkbChangeTypesOfKey(xkb_, code, 1, XkbGroup1Mask, &type, &changes) != Success)
    return std::nullopt;
  KeySym* syms = XkbResizeKeySyms(xkb_, code, cased ? 2 : 1);
  if (!syms) return std::nullopt;
  syms[0] = cased ? lower : sym;
  if (cased) syms[1] = upper;
  changes.changed |= XkbKeySymsMask;
  changes.first_key_sym = code;
  changes.num_key_syms = 1;
  XkbChangeMap(dpy_, xkb_, &changes);
  XSync(dpy_, False);
  remapped_at_[code] = std::chrono::steady_clock::now();
  given_[code] = syms[0];
  Refresh();
  LoadMap();
  return code;
}

void Keyboard::Tap(const Place& p) {
  std::vector<KeyCode> held;
  if (p.mods & ShiftMask)
    if (auto c = CodeOf(XK_Shift_L)) held.push_back(*c);
  if (level3_mask_ && (p.mods & level3_mask_))
    if (auto c = CodeOf(XK_ISO_Level3_Shift)) held.push_back(*c);
  for (KeyCode c : held) XTestFakeKeyEvent(dpy_, c, True, CurrentTime);
  XTestFakeKeyEvent(dpy_, p.code, True, CurrentTime);
  XTestFakeKeyEvent(dpy_, p.code, False, CurrentTime);
  for (auto it = held.rbegin(); it != held.rend(); ++it)
    XTestFakeKeyEvent(dpy_, *it, False, CurrentTime);
  XSync(dpy_, False);
}

base::Result<void> Keyboard::Key(uint32_t keysym, bool down) {
  std::lock_guard lock(mu_);
  if (!down) {
    auto it = pressed_.find(keysym);
    if (it == pressed_.end()) return base::Ok();  // never pressed here: nothing is down
    XTestFakeKeyEvent(dpy_, it->second, False, CurrentTime);
    XSync(dpy_, False);
    pressed_.erase(it);
    return base::Ok();
  }
  if (keysym == 0) return base::Ok();  // a code no key stands for
  Refresh();
  XkbStateRec state{};
  XkbGetState(dpy_, XkbUseCoreKbd, &state);
  auto code = FindChordKey(keysym, state.group);
  if (!code) code = Remap(keysym);
  if (!code) {
    const char* name = XKeysymToString(keysym);
    return base::Fail(base::Errorf("no key of this keyboard gives {}",
                                   name ? name : fmt::format("keysym 0x{:x}", keysym)));
  }
  XTestFakeKeyEvent(dpy_, *code, True, CurrentTime);
  XSync(dpy_, False);
  pressed_[keysym] = *code;
  return base::Ok();
}

base::Result<void> Keyboard::Type(std::u16string_view text) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    const KeySym sym = KeySymForChar(c);
    if (sym == 0)
      return base::Fail(base::Errorf("cannot type {}: it is a control character", CharName(c)));
    Refresh();
    XkbStateRec state{};
    XkbGetState(dpy_, XkbUseCoreKbd, &state);
    auto place = FindTyping(sym, c, state.group, state.mods, std::nullopt);
    if (!place) {
      if (auto code = Remap(sym)) place = FindTyping(sym, c, state.group, state.mods, *code);
    }
    if (!place)
      return base::Fail(
          base::Errorf("cannot type {}: no key of this keyboard gives it", CharName(c)));
    Tap(*place);
  }
  return base::Ok();
}

base::Result<void> Keyboard::Free() {
  std::lock_guard lock(mu_);
  const int status = XGrabKeyboard(dpy_, DefaultRootWindow(dpy_), False, GrabModeAsync,
                                   GrabModeAsync, CurrentTime);
  if (status == GrabSuccess) {
    XUngrabKeyboard(dpy_, CurrentTime);
    XSync(dpy_, False);
    return base::Ok();
  }
  if (status == AlreadyGrabbed || status == GrabFrozen)
    return base::Fail(
        base::Error("the keyboard is grabbed by another X client: nothing was posted"));
  return base::Ok();
}

}  // namespace desktop::x11
