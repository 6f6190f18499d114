#pragma once
// agent::CoreAccessibility: the doorway into the native core library for the focused
// application's UI elements and the two grants. No state; any number of instances
// behave the same, and calls may come from any thread.

#include <cstdint>
#include <span>
#include <vector>

#include "agent/ui_element.h"
#include "base/error.h"

namespace agent {

struct PermissionStatus {
  bool Accessibility = false;
  bool ScreenRecording = false;
};

class CoreAccessibility {
 public:
  // The focused application's elements (possibly none), each with confidence 1.0.
  [[nodiscard]] base::Result<std::vector<UIElement>> FocusedAppElements() const;
  // Both grants false when the core cannot tell.
  [[nodiscard]] PermissionStatus CheckPermissions() const;
  [[nodiscard]] bool RequestScreenCapture() const;
};

// Decodes the core's element JSON: an array of records, or null for none.
[[nodiscard]] base::Result<std::vector<UIElement>> parseAXJSON(std::span<const uint8_t> data);

}  // namespace agent
