#pragma once
// Reading the X desktop the way the system sees a desktop: monitors from XRandR, and
// windows and their applications from the window manager's EWMH properties
// (_NET_CLIENT_LIST_STACKING, _NET_WM_NAME, WM_CLASS, _NET_WM_PID, _NET_FRAME_EXTENTS).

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

// The managed windows front to back with their applications.
[[nodiscard]] ShareableContent QueryContent(Connection& c, bool on_screen_only);

// The frame of a client window in root coordinates, decorations included, while it is
// shown; nothing when it is unmapped or gone.
[[nodiscard]] std::optional<Rect> ShownFrame(Connection& c, ::Window w);

// Where the excepted windows show, in root coordinates: each one's frame less the
// frames of the windows stacked above it (EWMH stacking order), which X draws over it.
// A window the window manager does not list is taken whole; hidden ones show nowhere.
[[nodiscard]] std::vector<Rect> ExceptedAreas(Connection& c, std::span<const uint32_t> excepted);

// The process id of the application with the keyboard focus.
[[nodiscard]] std::optional<int32_t> FocusedPID(Connection& c);

}  // namespace desktop::x11
