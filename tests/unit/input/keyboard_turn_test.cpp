#include "input/keyboard_turn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace input {
namespace {

using namespace std::chrono_literals;

// Takers are served in the order they asked, one at a time; a wait ends with its context
// and leaves the line as if it had never asked.
TEST(KeyboardTurnTest, ServesInOrderAndAWaitEndsWithItsContext) {
  KeyboardTurn turn;
  auto first = turn.Take(base::Context::Background());
  ASSERT_TRUE(first);

  const auto ctx = base::Context::Background().WithTimeout(50ms);
  const auto gave_up = turn.Take(ctx);
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error().Text(), "context deadline exceeded");

  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> takers;
  for (int i = 0; i < 3; ++i) {
    takers.emplace_back([&, i] {
      auto held = turn.Take(base::Context::Background());
      ASSERT_TRUE(held);
      std::lock_guard lock(mu);
      order.push_back(i);
    });
    std::this_thread::sleep_for(20ms);  // each asks after the one before
  }
  { std::optional<KeyboardTurn::Held> release(std::move(*first)); }
  for (auto& t : takers) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(turn.Take(base::Context::Background()));
}

// The lock other processes on the display take turns by: held while its descriptor is
// open, a wait for it ending with the context.
TEST(KeyboardTurnTest, TheDisplayLockIsHeldUntilItsDescriptorCloses) {
  const std::string path = ::testing::TempDir() + "/pelko-keyboard-test.lock";
  auto first = KeyboardTurn::LockFile(base::Context::Background(), path);
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  auto waiting = KeyboardTurn::LockFile(base::Context::Background().WithTimeout(50ms), path);
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().Text(), "context deadline exceeded");
  first->Reset();
  auto second = KeyboardTurn::LockFile(base::Context::Background().WithTimeout(1s), path);
  ASSERT_TRUE(second);
  EXPECT_TRUE(*second);
}

}  // namespace
}  // namespace input
