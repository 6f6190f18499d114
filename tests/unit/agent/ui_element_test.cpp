#include "agent/ui_element.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(ParseElementTypeTest, OnlyTheSixteenExactNamesAreKept) {
  for (auto name : validElementTypes) EXPECT_EQ(ParseElementType(name), name);
  for (const char* other : {"Button", "push button", "", "text-field", "unknown "})
    EXPECT_EQ(ParseElementType(other), "unknown") << other;
}

}  // namespace
}  // namespace agent
