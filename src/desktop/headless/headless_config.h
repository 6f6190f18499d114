#pragma once
// desktop::HeadlessConfig: what the headless desktop shows and answers (displays, windows,
// applications, grants, the focused application's accessibility answer, the pointer, the
// clock), built in code or read from PELKO_HEADLESS. Plain values.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/accessibility.h"
#include "desktop/content.h"
#include "desktop/geometry.h"

namespace desktop {

struct HeadlessConfig {
  // Displays, the main one first; each with bounds in points, scale and refresh rate.
  // The pixel size is derived from bounds and scale when left 0.
  std::vector<Display> displays = {DefaultDisplay()};
  std::vector<Window> windows;            // front to back
  std::vector<Application> applications;  // owners of windows are added when missing
  bool screen_capture_granted = true;
  bool grant_screen_capture_on_request = false;
  bool accessibility_granted = true;
  std::optional<int32_t> focused_pid;
  std::vector<AXElement> focused_elements;
  // A raw answer for the core library, used instead of `focused_elements` when set.
  std::optional<AccessibilityReply> accessibility_reply;
  Point pointer{100, 100};
  // How long a stream's stop takes to be confirmed: a slow platform, for shutdown tests.
  std::chrono::milliseconds stream_stop_delay{0};
  // The time the clock strip shows; the wall clock when empty.
  std::function<std::chrono::system_clock::time_point()> clock;

  static Display DefaultDisplay() {
    return Display{.id = 1, .bounds = {0, 0, 1440, 900}, .scale = 2.0, .refresh_rate_hz = 60};
  }
};

// Reads PELKO_HEADLESS, a small JSON object, on top of the defaults:
//   {"displays":[{"width":1512,"height":982,"scale":2,"refresh_hz":120}],
//    "windows":[{"id":7,"title":"Notes","app":"notes","bundle_id":"org.notes","pid":42,
//                "x":10,"y":20,"width":300,"height":200}],
//    "screen_capture":true,"accessibility":true,"stream_stop_delay_ms":0}
[[nodiscard]] base::Result<HeadlessConfig> HeadlessConfigFromJSON(std::string_view json);

// Gives displays that leave their pixel size 0 the size of their bounds at their scale.
void FillPixelSize(std::vector<Display>& displays);

}  // namespace desktop
