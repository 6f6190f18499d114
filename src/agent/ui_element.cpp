/*
 * Implements the element type check, which keeps only the sixteen known names, and the JSON form
 * of an element, whose centre is computed in 128-bit arithmetic.
 */
#include "agent/ui_element.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace agent {

ElementType ParseElementType(std::string_view s) {
  if (std::find(validElementTypes.begin(), validElementTypes.end(), s) != validElementTypes.end())
    return ElementType(s);
  return "unknown";
}

namespace {

// (a + b) / 2 truncated toward zero, without the sum, which model coordinates can overflow.
std::int64_t Center(std::int64_t a, std::int64_t b) {
  // Example: corners 3 and 6 give 4, and -3 and -6 give -4, since integer division truncates
  // toward zero.
  return static_cast<std::int64_t>((static_cast<__int128>(a) + b) / 2);
}

}  // namespace

nlohmann::json UIElement::ToMap() const {
  return {
      {"id", ID},
      {"type", Type},
      {"label", Label},
      {"bbox", {{"x1", X1}, {"y1", Y1}, {"x2", X2}, {"y2", Y2}}},
      {"center", {{"x", Center(X1, X2)}, {"y", Center(Y1, Y2)}}},
      {"interactable", Interactable},
      {"confidence", Confidence},
  };
}

}  // namespace agent
