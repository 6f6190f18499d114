/*
 * Checks the element record on its own: ParseElementType keeps a type name only when it equals an
 * entry of validElementTypes, mapping anything else to "unknown", and ToMap writes a record as
 * JSON with its box, a derived centre, the interactable flag and the confidence.
 */
#include "agent/ui_element.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace agent {
namespace {

// Matching is exact: a different case ("Button"), a space instead of an underscore, a hyphen or a
// trailing space all fall back to "unknown".
TEST(ParseElementTypeTest, OnlyTheSixteenExactNamesAreKept) {
  for (auto name : validElementTypes) EXPECT_EQ(ParseElementType(name), name);
  for (const char* other : {"Button", "push button", "", "text-field", "unknown "})
    EXPECT_EQ(ParseElementType(other), "unknown") << other;
}

TEST(UIElementTest, ToMapGivesBoxCentreAndFlags) {
  // The centre of (10, 10)-(21, 21) is 31 / 2 in each axis, which truncates to 15.
  UIElement e{4, "link", "Home", 10, 10, 21, 21, 0.75, true};
  EXPECT_EQ(e.ToMap(), nlohmann::json::parse(R"({
      "id": 4, "type": "link", "label": "Home",
      "bbox": {"x1": 10, "y1": 10, "x2": 21, "y2": 21},
      "center": {"x": 15, "y": 15}, "interactable": true, "confidence": 0.75})"));
  // The centre truncates toward zero, also below it: (-3 + 0) / 2 is -1, not -2.
  UIElement left{0, "icon", "", -3, -7, 0, 2, 1.0, false};
  EXPECT_EQ(left.ToMap()["center"], nlohmann::json::parse(R"({"x": -1, "y": -2})"));
}

// Corners come from a model: their sum may not fit, the centre always does.
TEST(UIElementTest, ToMapCentreOfExtremeCornersDoesNotOverflow) {
  constexpr std::int64_t kMax = INT64_MAX;
  constexpr std::int64_t kMin = INT64_MIN;
  struct Case {
    std::int64_t a, b, centre;
  };
  // Each expected centre is the exact midpoint truncated toward zero; for kMax - 10 and 20 the sum
  // passes INT64_MAX, yet the midpoint 2^62 + 4.5 truncates to 2^62 + 4, which is kMax / 2 + 5.
  for (const Case& c : {
           Case{kMax, kMax, kMax},
           Case{kMin, kMin, kMin},
           Case{kMax, kMax - 1, kMax - 1},
           Case{kMin, kMin + 1, kMin + 1},  // -(2^64 - 1) / 2 truncates toward zero
           Case{kMax, kMin, 0},             // -1 / 2
           Case{kMax - 10, 20, kMax / 2 + 5},
           Case{-3, 0, -1},
       }) {
    SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.b));
    // The corners are laid out as x1 = a, y1 = b, x2 = b, y2 = a, so both axes add the same pair
    // and must give the same centre.
    UIElement e{0, "button", "", c.a, c.b, c.b, c.a, 0.8, true};
    const auto centre = e.ToMap()["center"];
    EXPECT_EQ(centre["x"].get<std::int64_t>(), c.centre);
    EXPECT_EQ(centre["y"].get<std::int64_t>(), c.centre);
  }
}

}  // namespace
}  // namespace agent
