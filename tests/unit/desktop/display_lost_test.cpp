#include "desktop/display_lost.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/log.h"

namespace desktop {
namespace {

// However many connections and threads find the display gone, one line is logged and the
// entry's handler runs once, also when the loss came before the handler was set.
TEST(DisplayLostTest, TheFirstLossIsLoggedAndPassedOnOnce) {
  base::LogCapture log;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { ReportDisplayLost(":7\n"); });
  for (auto& t : threads) t.join();
  EXPECT_THAT(log.Lines(),
              ::testing::ElementsAre(
                  R"([Desktop] Lost the connection to X display ":7\n": shutting down)"));

  std::atomic<int> calls{0};
  SetDisplayLostHandler([&calls] { ++calls; });
  EXPECT_EQ(calls, 1);
  ReportDisplayLost(":7");
  SetDisplayLostHandler([&calls] { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(log.Lines().size(), 1u);
}

}  // namespace
}  // namespace desktop
