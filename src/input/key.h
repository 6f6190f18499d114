#pragma once
// The key and button values every input part speaks.

#include <cstdint>

namespace input {

// A mouse button; any other value acts as the left button.
enum MouseButton : int {
  MouseLeft = 0,
  MouseRight = 1,
  MouseMiddle = 2,
};

// A macOS virtual key code (ANSI layout). Any other 16-bit value is passed on as it is;
// the names only label common keys.
enum Key : uint16_t {
  KeyA = 0,
  KeyS = 1,
  KeyD = 2,
  KeyF = 3,
  KeyH = 4,
  KeyG = 5,
  KeyZ = 6,
  KeyX = 7,
  KeyC = 8,
  KeyV = 9,
  KeyB = 11,
  KeyQ = 12,
  KeyW = 13,
  KeyE = 14,
  KeyR = 15,
  KeyY = 16,
  KeyT = 17,
  KeyO = 31,
  KeyU = 32,
  KeyI = 34,
  KeyP = 35,
  KeyL = 37,
  KeyJ = 38,
  KeyK = 40,
  KeyN = 45,
  KeyM = 46,
  KeyReturn = 36,
  KeyTab = 48,
  KeySpace = 49,
  KeyDelete = 51,
  KeyEscape = 53,
  KeyCommand = 55,
  KeyShift = 56,
  KeyCapsLock = 57,
  KeyOption = 58,
  KeyControl = 59,
  KeyArrowLeft = 123,
  KeyArrowRight = 124,
  KeyArrowDown = 125,
  KeyArrowUp = 126,
};

}  // namespace input
