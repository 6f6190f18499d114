/*
 * Checks autoFPS: the refresh rate divided by six, rounded down, then held within 5 to 30. So 65
 * gives 10, and rates of zero or below give 5.
 */
#include "server/startup.h"

#include <gtest/gtest.h>

namespace server {
namespace {

TEST(StartupTest, AutomaticFrameRateIsRefreshOverSixWithinFiveToThirty) {
  struct Case {
    int refreshHz, fps;
  };
  for (auto c : {Case{60, 10}, Case{120, 20}, Case{144, 24}, Case{240, 30}, Case{30, 5}, Case{0, 5},
                 Case{-1, 5}, Case{1000, 30}, Case{65, 10}})
    EXPECT_EQ(autoFPS(c.refreshHz), c.fps) << c.refreshHz;
}

}  // namespace
}  // namespace server
