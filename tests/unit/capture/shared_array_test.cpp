#include "capture/shared_array.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace capture {
namespace {

using Values = SharedArray<uint64_t>;

// A view shares the holder's values and keeps them alive; writing through it makes the values
// its own first, so what the holder and other views see never changes.
TEST(SharedArrayTest, ViewsShareAndWritingCopiesFirst) {
  auto held = std::make_shared<const std::vector<uint64_t>>(std::vector<uint64_t>{1, 2, 3});
  Values view(held, held->data(), held->size());
  Values copy = view;
  EXPECT_TRUE(copy.Shared());
  EXPECT_EQ(static_cast<const Values&>(copy).data(), held->data());
  EXPECT_EQ(held.use_count(), 3);

  copy[1] = 20;  // copies, then writes
  EXPECT_FALSE(copy.Shared());
  EXPECT_EQ(copy, (std::vector<uint64_t>{1, 20, 3}));
  EXPECT_EQ(view, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(*held, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(held.use_count(), 2);

  // A moved view still shares; the one moved from is empty.
  Values moved = std::move(view);
  EXPECT_TRUE(moved.Shared());
  EXPECT_TRUE(view.empty());  // NOLINT: what a move leaves is part of the contract
  held.reset();
  EXPECT_EQ(moved, (std::vector<uint64_t>{1, 2, 3}));  // kept alive by the view

  // Own values are copied with the array, not shared.
  Values own(std::vector<uint64_t>{4, 5});
  Values other = own;
  other.clear();
  EXPECT_EQ(own, (std::vector<uint64_t>{4, 5}));
  EXPECT_TRUE(other.empty());
}

}  // namespace
}  // namespace capture
