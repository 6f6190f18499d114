#include "base/ticker.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;
using Clock = Ticker::Clock;

TEST(TickerTest, DropsTicksItCannotServe) {
  const auto t0 = Clock::time_point{} + 1h;
  Ticker ticker(10ms, t0);
  struct Step {
    Clock::duration at;    // when the owner comes back
    bool due;              // whether a tick is waiting
    Clock::duration next;  // the following tick, from t0
  };
  for (auto s : {Step{5ms, false, 10ms},   // too early
                 Step{10ms, true, 20ms},   // on time
                 Step{55ms, true, 60ms},   // late: one tick waits, 30..50 are dropped
                 Step{56ms, false, 60ms},  // no second tick queued
                 Step{60ms, true, 70ms}}) {
    EXPECT_EQ(ticker.Due(t0 + s.at), s.due) << (s.at / 1ms);
    ticker.Consume(t0 + s.at);
    EXPECT_EQ(ticker.Next(), t0 + s.next) << (s.at / 1ms);
  }
}

TEST(TickerTest, WaitEndsOnStop) {
  StopSignal stop;
  Ticker ticker(5ms);
  EXPECT_TRUE(ticker.Wait(stop));
  std::thread raiser([&] {
    std::this_thread::sleep_for(20ms);
    stop.Raise();
  });
  Ticker slow(1h);
  EXPECT_FALSE(slow.Wait(stop));
  raiser.join();
  EXPECT_FALSE(ticker.Wait(stop));
}

}  // namespace
}  // namespace base
