#pragma once
// Reading the X desktop the way the system sees a desktop: monitors from XRandR; windows
// named by the window manager's EWMH client lists, stacked and placed as the X server's
// window tree has them, with their applications (_NET_WM_NAME, WM_CLASS, _NET_WM_PID).
// Every property read is bounded: any client may write them.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "desktop/content.h"
#include "desktop/x11/connection.h"

namespace desktop::x11 {

// Monitors, the primary first, ids from 1; the whole screen when XRandR lists none.
// The refresh rate is what X reports for the monitor's mode (Xvfb reports 0).
[[nodiscard]] std::vector<Display> QueryDisplays(Connection& c);

// The managed windows front to back with their applications; each one's frame is that of
// the root's child holding it, decorations included.
[[nodiscard]] ShareableContent QueryContent(Connection& c, bool on_screen_only);

// Where the excepted windows show, in root coordinates: the frame holding each one less
// the root's children stacked above it, which X draws over it. Unmapped or gone windows
// show nowhere; when the tree cannot be read, the whole screen is taken.
[[nodiscard]] std::vector<Rect> ExceptedAreas(Connection& c, std::span<const uint32_t> excepted);

// The process id of the application with the keyboard focus.
[[nodiscard]] std::optional<int32_t> FocusedPID(Connection& c);

}  // namespace desktop::x11
