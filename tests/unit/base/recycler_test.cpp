/*
 * Checks Recycler, a bounded pool. Take hands out a shared_ptr, and when the last holder lets go
 * the object goes back to the pool as it was left, kept only while the pool has room. Take can be
 * given a predicate a kept object must meet, and an ordering to choose among those that do.
 */
#include "base/recycler.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(RecyclerTest, ABufferComesBackWhenItsLastHolderLetsGo) {
  auto recycler = std::make_shared<Recycler<std::string>>(2);
  auto first = recycler->Take();
  first->assign(1000, 'x');
  const std::string* memory = first.get();
  auto holder = first;  // a message that still sends it
  first.reset();
  // The copy in holder still owns the string, so this Take must return another object.
  EXPECT_NE(recycler->Take().get(), memory) << "taken back while still held";
  holder.reset();
  auto again = recycler->Take([](const std::string& s) { return s.capacity() >= 1000; });
  EXPECT_EQ(again.get(), memory);
  EXPECT_EQ(*again, std::string(1000, 'x')) << "comes back as it was left";
}

TEST(RecyclerTest, KeepsAtMostItsBoundAndPicksOneThatSuits) {
  auto recycler = std::make_shared<Recycler<std::string>>(2);
  std::vector<std::shared_ptr<std::string>> taken;
  for (size_t size : {30, 20, 10}) {
    taken.push_back(recycler->Take());
    taken.back()->reserve(size * 100);
  }
  const std::string* roomy = taken[0].get();
  // The strings return in the order reserved 3000, 2000, 1000; with a bound of 2 the last one is
  // not kept, so the third Take below makes a new string.
  taken.clear();  // three come back in order, the first two are kept
  auto a = recycler->Take([](const std::string& s) { return s.capacity() >= 3000; });
  EXPECT_EQ(a.get(), roomy);
  auto b = recycler->Take();
  auto c = recycler->Take();
  EXPECT_GE(b->capacity(), 2000u);
  EXPECT_LT(c->capacity(), 1000u) << "a third one was kept";
}

// By size: the smallest that is large enough, else the smallest of all (the one to grow).
TEST(RecyclerTest, PicksTheBestFitByItsOrder) {
  auto recycler = std::make_shared<Recycler<std::string>>(4);
  std::vector<std::shared_ptr<std::string>> taken;
  for (size_t size : {2000, 1000, 4000, 3000}) {
    taken.push_back(recycler->Take());
    taken.back()->reserve(size);
  }
  std::vector<const std::string*> made;
  for (const auto& t : taken) made.push_back(t.get());
  taken.clear();
  const auto smaller = [](const std::string& a, const std::string& b) {
    return a.capacity() < b.capacity();
  };
  const auto atLeast = [](size_t n) {
    return [n](const std::string& s) { return s.capacity() >= n; };
  };
  // Trace with 2000, 1000, 4000, 3000 reserved: at least 1500 fits three, the smallest being
  // made[0]; none left holds 5000, so the smallest of all, made[1], is given; of 4000 and 3000
  // left, made[3] is smaller.
  auto a = recycler->Take(atLeast(1500), smaller);
  EXPECT_EQ(a.get(), made[0]);
  auto b = recycler->Take(atLeast(5000), smaller);
  EXPECT_EQ(b.get(), made[1]);
  auto c = recycler->Take(atLeast(0), smaller);
  EXPECT_EQ(c.get(), made[3]);
}

TEST(RecyclerTest, BuffersOutliveTheRecyclerAndComeBackFromOtherThreads) {
  auto recycler = std::make_shared<Recycler<std::vector<int>>>(8);
  std::vector<std::shared_ptr<std::vector<int>>> taken;
  for (int i = 0; i < 8; ++i) taken.push_back(recycler->Take());
  {
    std::vector<std::jthread> holders;
    // Each thread owns one buffer and releases it when it ends, so buffers return to the pool from
    // other threads; the jthreads join at the end of this block.
    for (auto& t : taken) holders.emplace_back([t = std::move(t)]() mutable { t->push_back(1); });
  }
  taken.clear();
  auto kept = recycler->Take();
  // The pool is released while kept is still held.
  recycler.reset();
  kept->push_back(2);  // still usable, freed when let go
  kept.reset();
}

}  // namespace
}  // namespace base
