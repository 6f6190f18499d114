/*
 * Checks that Wrap prefixes the text while keeping the inner error as Cause and keeping its kind,
 * and that PELKO_RETURN_IF_ERROR passes on the first failure in a chain of Results.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ErrorTest, WrapKeepsCauseAndKind) {
  struct Case {
    Error inner;
    ErrorKind kind;
  };
  for (const auto& c : {Case{Canceled(), ErrorKind::kCanceled},
                        Case{DeadlineExceeded(), ErrorKind::kDeadlineExceeded},
                        Case{Error("boom"), ErrorKind::kOther}}) {
    // Two levels of wrapping: Kind is still the innermost error's kind, and Cause walks back one
    // level at a time.
    Error outer = Wrap("sending request to x: ", Wrap("read: ", c.inner));
    EXPECT_EQ(outer.Text(), "sending request to x: read: " + c.inner.Text());
    EXPECT_EQ(outer.Kind(), c.kind);
    ASSERT_NE(outer.Cause(), nullptr);
    EXPECT_EQ(outer.Cause()->Text(), "read: " + c.inner.Text());
    EXPECT_EQ(outer.Cause()->Cause()->Text(), c.inner.Text());
  }
  EXPECT_EQ(Canceled().Text(), "context canceled");
  EXPECT_EQ(DeadlineExceeded().Text(), "context deadline exceeded");
}

Result<int> Half(int v) {
  if (v % 2) return Fail(Errorf("{} is odd", v));
  return v / 2;
}

// Quarter(6): Half gives 3, then Half(3) fails with "3 is odd". Quarter(5) fails in the first Half
// and returns early.
Result<int> Quarter(int v) {
  auto h = Half(v);
  PELKO_RETURN_IF_ERROR(h);
  return Half(*h);
}

TEST(ErrorTest, ReturnIfErrorPassesTheFirstFailure) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().Text(), "3 is odd");
  EXPECT_EQ(Quarter(5).error().Text(), "5 is odd");
}

}  // namespace
}  // namespace base
