#pragma once
// What the desktop shows: its displays, its windows and the applications that own them.
// Plain values; a snapshot never changes after it is made.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/geometry.h"

namespace desktop {

struct Display {
  uint32_t id = 0;
  Rect bounds{};  // points, global
  int32_t pixel_width = 0;
  int32_t pixel_height = 0;
  double scale = 1.0;          // pixels per point
  double refresh_rate_hz = 0;  // 0 when the platform does not know
};

struct Application {
  std::string name;       // the process name
  std::string bundle_id;  // on X11 the class part of WM_CLASS
  int32_t pid = 0;
  friend bool operator==(const Application&, const Application&) = default;
};

struct Window {
  uint32_t id = 0;
  Rect frame{};         // points, global, decorations included
  std::string title{};  // empty when the window has none
  bool on_screen = false;
  int32_t layer = 0;
  std::optional<Application> owner{};
};

// A snapshot of shareable content. Windows are listed front to back.
struct ShareableContent {
  std::vector<Display> displays;
  std::vector<Window> windows;
  std::vector<Application> applications;
};

}  // namespace desktop
