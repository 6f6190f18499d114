/*
 * Checks RunSubprocess, which runs an argv under a Context and returns its exit code or killing
 * signal, its standard output and error capped in size, and whether the context ended it; a child
 * that cannot start comes back as an error. StartDetached starts a program that outlives the call,
 * optionally watching it for a given time to report an early failure. WatchDetached watches until
 * the program ends or the context does. Most cases run shell scripts through Sh.
 */
#include "base/subprocess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "time_scale.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Any argv already in o is replaced, so callers pass only the other options.
Result<SubprocessResult> Sh(const std::string& script, const Context& ctx = Context::Background(),
                            SubprocessOptions o = {}) {
  o.argv = {"/bin/sh", "-c", script};
  return RunSubprocess(ctx, o);
}

TEST(SubprocessTest, ExitStatusAndBothStreams) {
  auto r = Sh("echo out; echo err >&2; exit 3");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->signal, 0);
  EXPECT_FALSE(r->context_ended);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_FALSE(r->out_truncated);
}

TEST(SubprocessTest, OutputIsCappedButTheChildRunsOn) {
  struct Case {
    int bytes;
    size_t kept;
    bool truncated;
  };
  // With a cap of 65536 bytes, 70000 keeps 65536 and is marked truncated. Exactly 65536 is kept
  // whole and not marked, and no output gives an empty, unmarked string.
  for (Case c : {Case{70000, 65536, true}, Case{65536, 65536, false}, Case{0, 0, false}}) {
    auto r = Sh("head -c " + std::to_string(c.bytes) + " /dev/zero; echo done >&2");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->out.size(), c.kept) << c.bytes;
    EXPECT_EQ(r->out_truncated, c.truncated) << c.bytes;
    EXPECT_EQ(r->err, "done\n");  // the child was never blocked by the cap
    EXPECT_FALSE(r->err_truncated);
  }
}

TEST(SubprocessTest, EnvironmentAndWorkingDirectoryAreTheGivenOnes) {
  SubprocessOptions o;
  // The environment is replaced rather than added to, so HOME is unset and the shell prints its
  // default.
  o.env = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
  o.dir = "/tmp";
  auto r = Sh("echo \"$ONLY ${HOME:-nohome}\"; pwd", Context::Background(), o);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->out, "this nohome\n/tmp\n");
}

TEST(SubprocessTest, ChildrenThatCannotStartAreErrors) {
  SubprocessOptions missingDir{.argv = {"/bin/true"}, .dir = "/nonexistent/dir"};
  auto r = RunSubprocess(Context::Background(), missingDir);
  ASSERT_FALSE(r);
  // Failures while setting up the child come back as errors with these texts, not as an exit
  // status.
  EXPECT_EQ(r.error().Text(), "chdir /nonexistent/dir: no such file or directory");

  r = RunSubprocess(Context::Background(), {.argv = {"no-such-program-here"}});
  ASSERT_FALSE(r);
  // A name without a slash is looked up in PATH.
  EXPECT_EQ(r.error().Text(), "exec: \"no-such-program-here\": executable file not found in $PATH");

  // The file exists but cannot be executed.
  r = RunSubprocess(Context::Background(), {.argv = {"/etc/passwd"}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("fork/exec /etc/passwd: permission denied"));

  // A context cancelled before the call gives an error instead of a result with context_ended.
  Context done = Context::Background().WithCancel();
  done.Cancel();
  r = Sh("true", done);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsCanceled());
}

TEST(SubprocessTest, AShellNotFoundCommandIsAnExitStatus) {
  auto r = Sh("no-such-command-xyz");
  ASSERT_TRUE(r);
  // The shell reports the unknown command itself, so the run succeeds and carries the shell's exit
  // status.
  EXPECT_EQ(r->exit_code, 127);
}

// Whether `pid` still runs; a killed child waiting to be reaped by whoever adopted
// it counts as ended.
bool Alive(pid_t pid) {
  // Polls for up to five seconds, so true means the process lasted that whole time.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidField, comm, state;
    // The third field of the stat file is the state letter; a missing file, or Z, means the
    // process has ended.
    if (!(stat >> pidField >> comm >> state) || state == "Z") return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(SubprocessTest, ADeadlineKillsTheWholeGroup) {
  auto start = std::chrono::steady_clock::now();
  // The deadline must leave the shell time to start the child and print its number, which
  // takes longer under a sanitizer on a busy machine.
  auto r = Sh("sleep 60 & echo $!; sleep 60",
              Context::Background().WithTimeout(testsupport::Scaled(500ms)));
  ASSERT_TRUE(r) << r.error().Text();
  // This is far below the 60 seconds of sleep, so the deadline ended the run.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(r->context_ended);
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_EQ(r->signal, SIGKILL);
  ASSERT_FALSE(r->out.empty()) << "the deadline came before the shell had started the child";
  // $! is the background sleep's number. It is not the shell's own process, so its end shows that
  // more than the shell was killed.
  pid_t background = std::stoi(r->out);
  EXPECT_FALSE(Alive(background));
}

TEST(SubprocessTest, BackgroundChildrenDoNotHoldTheCallAfterTheShellEnds) {
  // The shell exits at once while the background sleep still shares its output, and the call
  // returns anyway.
  auto r = Sh("sleep 60 & echo $!");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_FALSE(r->context_ended);
  // The background sleep did not survive the call either.
  EXPECT_FALSE(Alive(std::stoi(r->out)));
}

TEST(SubprocessTest, CancelFromAnotherThread) {
  Context ctx = Context::Background().WithCancel();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  // Cancelled mid-run, the call returns a result with context_ended rather than an error.
  auto r = Sh("sleep 60", ctx);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->context_ended);
  EXPECT_EQ(r->exit_code, -1);
}

TEST(SubprocessTest, DetachedChildOutlivesTheCall) {
  auto dir =
      std::filesystem::temp_directory_path() / ("subprocess_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto marker = dir / "ran";
  // StartDetached returns once the program has started, so the file is polled for.
  ASSERT_TRUE(
      StartDetached({.argv = {"/bin/sh", "-c", "sleep 0.2; echo yes > ran"}, .dir = dir.string()}));
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_FALSE(StartDetached({.argv = {"no-such-program-here"}}));
  std::filesystem::remove_all(dir);
}

// Watched, a detached program that fails at once is reported; one that ends well, or still
// runs when the watch is over, is not, and the latter is left to run.
TEST(SubprocessTest, WatchedDetachedStartReportsAnEarlyFailure) {
  struct Case {
    std::string script;
    std::string error;  // empty: started well
  };
  for (const Case& c :
       {Case{"exit 3", "exit status 3"}, Case{"sleep 0.05; exit 4", "exit status 4"},
        Case{"kill -KILL $$", "signal: killed"}, Case{"exit 0", ""}, Case{"sleep 0.05", ""}}) {
    SCOPED_TRACE(c.script);
    // Watched for a scaled 2 s, the early endings are reported with these texts: the plain exit,
    // the exit after 0.05 s and the kill. Exit 0 and a plain sleep are not reported.
    auto r = StartDetached({.argv = {"/bin/sh", "-c", c.script}}, testsupport::Scaled(2s));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  auto missing = StartDetached({.argv = {"no-such-program-here"}}, 1s);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), HasSubstr("executable file not found"));

  auto dir = std::filesystem::temp_directory_path() /
             ("subprocess_watch_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The 100 ms watch ends before the 0.5 s sleep, so the call succeeds while the script still runs
  // and writes the file later.
  auto r = StartDetached(
      {.argv = {"/bin/sh", "-c", "sleep 0.5; echo yes > ran"}, .dir = dir.string()}, 100ms);
  EXPECT_TRUE(r) << r.error().Text();
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(dir / "ran") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(std::filesystem::exists(dir / "ran"));
  std::filesystem::remove_all(dir);
}

// Watched to its end, a detached program's failure is reported however late it comes; one
// still running when the watch ends is left to run, and holds none of our descriptors.
TEST(SubprocessTest, WatchedToItsEnd) {
  struct Case {
    std::string script;
    std::string error;  // empty: fine
  };
  for (const Case& c : {Case{"exit 3", "exit status 3"}, Case{"sleep 0.6; exit 4", "exit status 4"},
                        Case{"kill -KILL $$", "signal: killed"}, Case{"sleep 0.3", ""}}) {
    SCOPED_TRACE(c.script);
    // Background never ends, so each case is watched to its end and the failure after 0.6 s still
    // counts.
    auto r = WatchDetached(Context::Background(), {.argv = {"/bin/sh", "-c", c.script}});
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  auto missing = WatchDetached(Context::Background(), {.argv = {"no-such-program-here"}});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), HasSubstr("executable file not found"));

  auto dir = std::filesystem::temp_directory_path() /
             ("subprocess_watched_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // inheritable: a careless start would pass it on
  // This path exists in the child only if the write end was passed on to it.
  const std::string inherited = "/proc/self/fd/" + std::to_string(fds[1]);
  const Context watch = Context::Background().WithCancel();
  // The watch is cancelled after 200 ms, well before the script's 0.6 s sleep ends.
  std::thread cancel([&] {
    std::this_thread::sleep_for(200ms);
    watch.Cancel();
  });
  auto r = WatchDetached(
      watch,
      {.argv = {"/bin/sh", "-c",
                "if [ -e " + inherited + " ]; then echo kept > fd; fi; sleep 0.6; echo yes > ran"},
       .dir = dir.string()});
  cancel.join();
  EXPECT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));  // the watch ended first
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(dir / "ran") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(std::filesystem::exists(dir / "ran"));
  // No "fd" file means the child did not see the pipe descriptor.
  EXPECT_FALSE(std::filesystem::exists(dir / "fd"));
  ::close(fds[0]);
  ::close(fds[1]);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace base
