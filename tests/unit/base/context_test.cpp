#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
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
  ASSERT_TRUE(ctx.Err() && ctx.Err()->IsDeadlineExceeded());
  // Waiters wake as the context ends, before its callbacks run on the ending thread.
  for (int i = 0; i < 5000 && !fired; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired);
}

// The deadline thread is stopped and joined when the process exits: with a deadline still
// pending, and also when the exit comes from a callback on that very thread.
TEST(ContextDeathTest, ExitStopsTheDeadlineThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Context pending = Context::Background().WithTimeout(1h);
        Context::Background().WithTimeout(1ms).Wait();
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_EXIT(
      {
        Context ctx = Context::Background().WithTimeout(1ms);
        auto handle = ctx.OnDone([] { std::exit(4); });
        for (;;) std::this_thread::sleep_for(1h);
      },
      ::testing::ExitedWithCode(4), "");
}

// A dropped handle is a promise that the callback's captures may be freed: the
// callback must not run after the drop returns, even while another thread is
// ending the context (a channel freed right after Receive(ctx) was woken).
TEST(ContextTest, DroppedHandleNeverRunsAfterTheDropReturns) {
  std::atomic<int> late = 0;
  for (int round = 0; round < 2000; ++round) {
    Context ctx = Context::Background().WithCancel();
    std::atomic<bool> dropped = false;
    auto handle = ctx.OnDone([&] {
      if (dropped) ++late;
    });
    std::thread canceller([&] { ctx.Cancel(); });
    while (!ctx.Done()) {
    }  // the cancel is under way: drop in the middle of it
    handle.reset();
    dropped = true;  // from here the callback's captures would be gone
    canceller.join();
  }
  EXPECT_EQ(late, 0);
}

TEST(ContextTest, DropWaitsForACallbackRunningElsewhere) {
  Context ctx = Context::Background().WithCancel();
  std::atomic<bool> started = false, finished = false;
  auto handle = ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(50ms);  // widens the window a drop must not slip through
    finished = true;
  });
  std::thread canceller([&] { ctx.Cancel(); });
  while (!started) std::this_thread::yield();
  handle.reset();
  EXPECT_TRUE(finished);
  canceller.join();
}

// Callbacks that drop handles or end contexts themselves must not deadlock.
TEST(ContextTest, CallbacksMayDropHandlesAndCancel) {
  Context parent = Context::Background().WithCancel();
  Context ctx = parent.WithCancel();
  std::shared_ptr<void> own, sibling;
  int ranSibling = 0, ranOwn = 0;
  own = ctx.OnDone([&] {
    ++ranOwn;
    own.reset();      // its own handle, while it runs
    sibling.reset();  // a later one that has not run: it never will
    ctx.Cancel();     // already ending: nothing happens
    parent.Cancel();  // the parent ends, and with it this context (already ended)
  });
  sibling = ctx.OnDone([&] { ++ranSibling; });
  std::thread canceller([&] { ctx.Cancel(); });
  canceller.join();
  EXPECT_EQ(ranOwn, 1);
  EXPECT_EQ(ranSibling, 0);
  EXPECT_TRUE(parent.Done());
}

}  // namespace
}  // namespace base
