#include "base/thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "base/log.h"

namespace base {
namespace {

using ::testing::HasSubstr;

// What escapes a thread's body ends that thread only, logged as one line that names it.
TEST(ThreadTest, WhatEscapesABodyIsLoggedAndEndsThatThreadOnly) {
  LogCapture log;
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"worker", [] { throw std::runtime_error("disk on fire"); },
       "thread worker: ended by an exception: disk on fire"},
      {"", [] { throw 42; }, "thread (unnamed): ended by an exception: unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto t = *c.name ? StartThread(c.name, c.body) : StartThread(c.body);
    ASSERT_TRUE(t);
    t->join();
    EXPECT_TRUE(log.Contains(c.line)) << ::testing::PrintToString(log.Lines());
  }
  std::atomic<bool> ran = false;
  auto fine = StartThread("fine", [&] { ran = true; });
  ASSERT_TRUE(fine);
  fine->join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(log.Lines().size(), cases.size());
}

// A thread that cannot start is an error, not an exception: in a child held to the tasks
// it has, as a per-user process limit would hold it (root, whom it does not hold, becomes
// a user of its own first).
TEST(ThreadTest, AStartThatFailsIsAnError) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's runtime does not run in a child held to no tasks";
#endif
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && (setgid(4646) != 0 || setuid(4646) != 0)) _exit(2);
    const rlimit none{0, 0};
    setrlimit(RLIMIT_NPROC, &none);
    auto t = StartThread([] {});
    const bool failed = !t && t.error().Text().starts_with("cannot start a thread: ");
    if (t) t->join();
    _exit(failed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace base
