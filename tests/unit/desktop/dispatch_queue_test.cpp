#include "desktop/dispatch_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace desktop {
namespace {

using namespace std::chrono_literals;

TEST(DispatchQueueTest, SerialQueueRunsBlocksInOrderOneAtATimeOnOneThread) {
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::thread::id first;
  std::atomic<bool> one_thread{true};
  {
    DispatchQueue q("test.serial");
    for (int i = 0; i < 50; ++i) {
      q.Async([&, i] {
        if (inside.fetch_add(1) != 0) overlapped = true;
        if (i == 0)
          first = std::this_thread::get_id();
        else if (std::this_thread::get_id() != first)
          one_thread = false;
        order.push_back(i);
        std::this_thread::sleep_for(100us);
        inside.fetch_sub(1);
      });
    }
  }  // the destructor drains the queue
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(overlapped);
  EXPECT_TRUE(one_thread);
  EXPECT_NE(first, std::this_thread::get_id());
}

TEST(DispatchQueueTest, ConcurrentQueueRunsBlocksAtTheSameTime) {
  DispatchQueue q("test.concurrent", DispatchQueue::Kind::kConcurrent);
  std::latch both(2);
  std::atomic<int> done{0};
  // Each block waits for the other: a serial queue would never finish them.
  for (int i = 0; i < 2; ++i)
    q.Async([&] {
      both.arrive_and_wait();
      ++done;
    });
  for (int i = 0; i < 200 && done < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(done, 2);
}

TEST(DispatchQueueTest, PendingCountsQueuedAndRunningBlocks) {
  DispatchQueue q("test.pending");
  std::latch release(1);
  std::latch started(1);
  q.Async([&] {
    started.count_down();
    release.wait();
  });
  q.Async([] {});
  started.wait();
  EXPECT_EQ(q.Pending(), 2u);
  release.count_down();
  for (int i = 0; i < 200 && q.Pending() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(q.Pending(), 0u);
}

long ThreadCount() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                       std::filesystem::directory_iterator());
}

// However many blocks come, a concurrent queue keeps to a small pool of its own and
// joins it when it goes.
TEST(DispatchQueueTest, ConcurrentQueueKeepsToABoundedPool) {
  // A sanitizer's runtime starts a thread of its own with the program's first one:
  // one made and joined first keeps that thread out of the count.
  std::thread([] {}).join();
  const long before = ThreadCount();
  std::atomic<int> ran{0};
  long most = 0;
  {
    DispatchQueue q("test.pool", DispatchQueue::Kind::kConcurrent);
    for (int i = 0; i < 100; ++i)
      q.Async([&] {
        std::this_thread::sleep_for(2ms);
        ++ran;
      });
    most = ThreadCount() - before;
  }
  EXPECT_EQ(ran, 100);
  EXPECT_LE(most, 4);
  EXPECT_EQ(ThreadCount(), before);
}

}  // namespace
}  // namespace desktop
