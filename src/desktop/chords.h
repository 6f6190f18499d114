#pragma once
// What a macOS key combination posts on this desktop. Keys are asked for by macOS
// virtual key code and posted as X keysyms (the headless desktop records the same).
// Command is posted as Control, the convention cross-platform toolkits follow, so that
// copy, paste, save and the rest do what they do on macOS; the system chords whose
// Linux form differs are translated by one table (Cmd+Tab is Alt+Tab, Ctrl+Cmd+F is
// F11, ...), and a chord with no equivalent here fails instead of posting something
// else. The guardrails judge the posted form, so both must ask this one function.
//
//   auto posted = desktop::PostedChord(std::vector<uint16_t>{55, 8});  // Control+c
//   desktop::ChordText(*posted);                                       // "Control+C"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace desktop {

// A macOS code with no key of its own in a posted chord (a key only X has).
inline constexpr uint16_t kNoMacKey = 0xFFFF;

struct PostedKey {
  uint32_t keysym = 0;           // X keysym numbering; 0: a code no key stands for
  uint16_t mac_key = kNoMacKey;  // the macOS code of the same key, when it has one
  friend bool operator==(const PostedKey&, const PostedKey&) = default;
};

// The keysym a single macOS key posts here (Command → Control, Option → Alt); nothing
// for codes no key stands for.
[[nodiscard]] std::optional<uint32_t> PostedKeySym(uint16_t mac_key);

// The keys `mac_keys` (in press order) post here, in press order. `shortcut` names the
// named shortcut they stand for, where that decides ("back": Alt+Left, where a raw
// Cmd+Left moves to the start of the line). Fails with "<chord> is not available on
// this desktop" for a chord with no equivalent here.
[[nodiscard]] base::Result<std::vector<PostedKey>> PostedChord(std::span<const uint16_t> mac_keys,
                                                               std::string_view shortcut = {});

// "Control+Shift+Z", "Alt+Tab", "Print": the posted keys by their usual names.
[[nodiscard]] std::string ChordText(std::span<const PostedKey> keys);

// "Cmd+Shift+3": macOS keys by their usual names.
[[nodiscard]] std::string MacChordText(std::span<const uint16_t> mac_keys);

}  // namespace desktop
