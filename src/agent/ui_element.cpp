#include "agent/ui_element.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace agent {

ElementType ParseElementType(std::string_view s) {
  if (std::find(validElementTypes.begin(), validElementTypes.end(), s) != validElementTypes.end())
    return ElementType(s);
  return "unknown";
}

nlohmann::json UIElement::ToMap() const {
  return {
      {"id", ID},
      {"type", Type},
      {"label", Label},
      {"bbox", {{"x1", X1}, {"y1", Y1}, {"x2", X2}, {"y2", Y2}}},
      // Built-in division truncates toward zero, as the agents are told.
      {"center", {{"x", (X1 + X2) / 2}, {"y", (Y1 + Y2) / 2}}},
      {"interactable", Interactable},
      {"confidence", Confidence},
  };
}

}  // namespace agent
