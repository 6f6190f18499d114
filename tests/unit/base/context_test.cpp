#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(5ms));
}

TEST(ContextTest, CancelEndsChildrenNotParents) {
  Context parent = Context::Background().WithCancel();
  Context child = parent.WithCancel();
  Context grandchild = child.WithTimeout(1h);
  child.Cancel();
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(grandchild.Err());
  EXPECT_EQ(grandchild.Err()->Text(), "context canceled");
  EXPECT_TRUE(grandchild.Err()->IsCanceled());

  parent.Cancel();
  parent.Cancel();  // a second cancel changes nothing
  EXPECT_EQ(parent.Err()->Text(), "context canceled");
  // A child of an ended context starts ended.
  EXPECT_TRUE(parent.WithCancel().Done());
}

TEST(ContextTest, DeadlineEndsWithItsOwnText) {
  Context ctx = Context::Background().WithTimeout(20ms);
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err()->IsDeadlineExceeded());

  // The earlier deadline wins, in both directions.
  Context outer = Context::Background().WithTimeout(1h);
  EXPECT_EQ(outer.WithTimeout(2h).Deadline(), outer.Deadline());
  EXPECT_LT(*outer.WithTimeout(1s).Deadline(), *outer.Deadline());
  EXPECT_TRUE(Context::Background().WithTimeout(-1s).Done());
}

TEST(ContextTest, OnDoneRunsOnceAndCanBeDropped) {
  Context ctx = Context::Background().WithCancel();
  std::atomic<int> kept = 0, dropped = 0;
  auto keep = ctx.OnDone([&] { ++kept; });
  (void)ctx.OnDone([&] { ++dropped; });  // handle dropped at once: never runs
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  // On an ended context the callback runs at once.
  auto late = ctx.OnDone([&] { ++kept; });
  EXPECT_EQ(kept, 2);
}

TEST(ContextTest, DeadlineWakesWaitersOnOtherThreads) {
  Context ctx = Context::Background().WithTimeout(30ms);
  std::atomic<bool> fired = false;
  auto handle = ctx.OnDone([&] { fired = true; });
  std::thread waiter([&] { ctx.Wait(); });
  waiter.join();
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace base
