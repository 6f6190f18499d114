#pragma once
// Accessibility elements as the native core library hands them on: one record an element
// and the JSON array the core returns. The X11 desktop has no elements of its own (the
// core asks the accessibility bus); the headless desktop answers with configured ones.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace desktop {

struct AXElement {
  std::string role;  // one of the sixteen element type names
  std::string label;
  int64_t x1 = 0;  // screen points, integers
  int64_t y1 = 0;
  int64_t x2 = 0;
  int64_t y2 = 0;
  bool interactable = false;
};

// What the core answers for the focused application: a status (0 success) and, on
// success, the JSON text it stores (absent: a success that stores nothing).
struct AccessibilityReply {
  int32_t status = 0;
  std::optional<std::string> json;
};

// The JSON array of `elements`, keys "role", "label", "x1", "y1", "x2", "y2", "interactable".
[[nodiscard]] std::string ElementsJSON(const std::vector<AXElement>& elements);

}  // namespace desktop
