#include "base/once_value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using Value = Result<std::shared_ptr<const std::string>>;

// Callers that arrive while the value is being made all get it once it is there: `make`
// returns only after every other caller has entered Get, so they sleep on the word, and a
// wake-up that reached only some of them would leave the rest asleep for good.
TEST(OnceValueTest, WaitersAreAllWokenAndSeeTheOneValue) {
  for (int round = 0; round < 20; ++round) {
    constexpr int kWaiters = 16;
    OnceValue<std::string> once;
    std::atomic<int> made{0};
    std::atomic<int> entered{0};
    std::latch makerRuns(1);
    std::vector<Value> seen(kWaiters + 1);
    std::jthread maker([&] {
      seen[kWaiters] = once.Get([&]() -> Result<std::string> {
        ++made;
        makerRuns.count_down();
        while (entered.load() < kWaiters) std::this_thread::yield();
        return std::string("value");
      });
    });
    makerRuns.wait();
    {
      std::vector<std::jthread> waiters;
      for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&, i] {
          ++entered;
          seen[i] = once.Get([&]() -> Result<std::string> {
            ++made;
            return std::string("second");
          });
        });
      }
    }
    maker.join();
    EXPECT_EQ(made.load(), 1);
    for (const auto& v : seen) {
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(v->get(), seen[kWaiters]->get()) << "one shared value";
      EXPECT_EQ(**v, "value");
    }
  }
}

// Many threads start together with none of them first: one makes, all see its value.
TEST(OnceValueTest, RacingCallersMakeItOnce) {
  for (int round = 0; round < 50; ++round) {
    constexpr int kThreads = 12;
    OnceValue<std::vector<int>> once;
    std::atomic<int> made{0};
    std::latch start(kThreads);
    std::vector<Result<std::shared_ptr<const std::vector<int>>>> seen(kThreads);
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          seen[i] = once.Get([&]() -> Result<std::vector<int>> {
            ++made;
            return std::vector<int>{i, i, i};
          });
        });
      }
    }
    EXPECT_EQ(made.load(), 1);
    for (const auto& v : seen) {
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(v->get(), seen[0]->get());
      EXPECT_EQ((**v)[0], (**v)[2]) << "written whole before it was seen";
    }
  }
}

TEST(OnceValueTest, AFailureIsKeptAndAThrowLeavesItToTheNextCaller) {
  OnceValue<std::string> failing;
  auto first = failing.Get([]() -> Result<std::string> { return Fail(Error("no frame")); });
  auto second = failing.Get([]() -> Result<std::string> { return std::string("late"); });
  ASSERT_FALSE(first.has_value());
  ASSERT_FALSE(second.has_value()) << "a failure is a result like a value";
  EXPECT_EQ(second.error().Text(), "no frame");

  OnceValue<std::string> throwing;
  EXPECT_THROW(throwing.Get([]() -> Result<std::string> { throw std::runtime_error("x"); }),
               std::runtime_error);
  auto after = throwing.Get([]() -> Result<std::string> { return std::string("made"); });
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(**after, "made");
}

TEST(OnceValueTest, ASharedValueIsKeptAsItIs) {
  OnceValue<std::string> once;
  auto mine = std::make_shared<std::string>("buffer");
  auto got = once.Get([&]() -> Result<std::shared_ptr<std::string>> { return mine; });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->get(), mine.get()) << "not copied";
}

}  // namespace
}  // namespace base
