#include "agent/ui_element.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace agent {
namespace {

TEST(ParseElementTypeTest, OnlyTheSixteenExactNamesAreKept) {
  for (auto name : validElementTypes) EXPECT_EQ(ParseElementType(name), name);
  for (const char* other : {"Button", "push button", "", "text-field", "unknown "})
    EXPECT_EQ(ParseElementType(other), "unknown") << other;
}

TEST(UIElementTest, ToMapGivesBoxCentreAndFlags) {
  UIElement e{4, "link", "Home", 10, 10, 21, 21, 0.75, true};
  EXPECT_EQ(e.ToMap(), nlohmann::json::parse(R"({
      "id": 4, "type": "link", "label": "Home",
      "bbox": {"x1": 10, "y1": 10, "x2": 21, "y2": 21},
      "center": {"x": 15, "y": 15}, "interactable": true, "confidence": 0.75})"));
  // The centre truncates toward zero, also below it: (-3 + 0) / 2 is -1, not -2.
  UIElement left{0, "icon", "", -3, -7, 0, 2, 1.0, false};
  EXPECT_EQ(left.ToMap()["center"], nlohmann::json::parse(R"({"x": -1, "y": -2})"));
}

}  // namespace
}  // namespace agent
