#pragma once
// base::RunSubprocess runs one child program to its end: argv without a shell, a
// chosen environment and working directory, standard input from /dev/null, standard
// output and error captured up to a cap each (the rest is read and dropped, so the
// child never blocks on a full pipe). The child leads a process group of its own;
// when the context ends the whole group is killed, and once the child has ended
// whatever it left running in its group is killed too, so background children
// cannot hold the pipes open. Thread-safe; each call owns its child.
//
//   base::SubprocessOptions o{.argv = {"/bin/sh", "-c", command}, .env = FilteredEnv()};
//   auto r = base::RunSubprocess(ctx.WithTimeout(30s), o);
//   if (!r) return base::Wrap("exec error: ", r.error());   // could not be started
//   if (r->context_ended) ...                               // killed: ctx.Err() says why
//
// base::StartDetached starts a program that outlives the call (a browser opened
// for the user): in a session of its own, never killed, and waited for at most a short
// while, to learn whether it failed at once; base::WatchDetached waits for as long as
// its context lasts.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

struct SubprocessOptions {
  // argv[0] is a path, or a name looked up on this process's PATH.
  std::vector<std::string> argv{};
  // The child's whole environment as "NAME=value" entries; absent: this process's own.
  std::optional<std::vector<std::string>> env{};
  // The working directory; empty: this process's own.
  std::string dir{};
  // Bytes kept of standard output and of standard error, each.
  std::size_t output_limit = 64 * 1024;
};

struct SubprocessResult {
  int exit_code = 0;  // the exit status; -1 when a signal ended the child
  int signal = 0;     // the signal that ended it, else 0
  // The context ended before the child did, and the group was killed.
  bool context_ended = false;
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
  std::chrono::steady_clock::duration elapsed{};  // from start to end of the child
};

// Fails only when the child cannot be started: no such program
// ("exec: \"name\": executable file not found in $PATH"), a working directory that
// cannot be entered ("chdir DIR: no such file or directory"), an exec failure
// ("fork/exec PATH: permission denied"), or a context that has already ended.
[[nodiscard]] Result<SubprocessResult> RunSubprocess(const Context& ctx,
                                                     const SubprocessOptions& options);

// Starts the program and returns once it runs (or failed to start, with the errors
// above); its output goes to /dev/null. output_limit is not used. With a `watch`, it
// also waits up to that long for the program to end, and fails when it ended with an
// error ("exit status 3", "signal: killed"); one still running then is left to run.
[[nodiscard]] Result<void> StartDetached(const SubprocessOptions& options,
                                         std::chrono::milliseconds watch = {});

// Starts the program in a session of its own, output to /dev/null, and watches it until it
// ends or `ctx` ends, whichever is first: fails when it cannot be started or ended with an
// error. One still running when `ctx` ends is left to run, never killed; it stays this
// process's child, so watch this way what may run as long as the process does.
[[nodiscard]] Result<void> WatchDetached(const Context& ctx, const SubprocessOptions& options);

// This process's environment as "NAME=value" entries, in order.
[[nodiscard]] std::vector<std::string> Environment();

}  // namespace base
