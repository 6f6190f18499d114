#include "server/shutdown.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "server/process.h"
#include "time_scale.h"

namespace server {
namespace {

using namespace std::chrono_literals;

// Runs the shutdown wait in a death-test child with standard output sent to
// standard error (where the death test reads it); `signals` are raised once the
// wait has begun, `stepDelay` is how long the capturer takes to stop.
void runShutdown(int signals, std::chrono::milliseconds stepDelay) {
  dup2(2, 1);
  std::thread([signals] {
    // Signals before the handler exists would end the child by default.
    for (struct sigaction sa{}; sigaction(SIGINT, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL;)
      std::this_thread::sleep_for(1ms);
    for (int i = 0; i < signals; ++i) {
      kill(getpid(), i % 2 ? SIGTERM : SIGINT);
      std::this_thread::sleep_for(testsupport::Scaled(20ms));
    }
  }).detach();
  ShutdownSteps steps;
  steps.stopMonitor = [] { std::fputs("[monitor]", stderr); };
  steps.stopCapturer = [stepDelay] {
    std::fputs("[capturer]", stderr);
    std::this_thread::sleep_for(stepDelay);
  };
  steps.closeRouter = [] { std::fputs("[router]", stderr); };
  waitForShutdown(steps, 1s);
  exitProcess(0);
}

TEST(ShutdownDeathTest, OneSignalStopsInOrderThenBye) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runShutdown(1, 0ms), ::testing::ExitedWithCode(0),
              "\nPress Ctrl\\+C to stop.\n\nShutting down...\n"
              "\\[monitor\\]\\[capturer\\]\\[router\\]Bye!\n$");
}

TEST(ShutdownDeathTest, SecondSignalForcesExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runShutdown(2, 5000ms), ::testing::ExitedWithCode(1),
              "Shutting down...\n.*\nForce exit!\n$");
}

TEST(ShutdownDeathTest, SlowPartEndsInTimeoutAndLaterPartsAreNotStopped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runShutdown(1, 5000ms), ::testing::ExitedWithCode(1),
              "\\[monitor\\]\\[capturer\\]Shutdown timeout, force exit!\n$");
}

}  // namespace
}  // namespace server
