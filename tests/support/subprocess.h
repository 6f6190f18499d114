#pragma once
// A child process for tests, started without a shell (argv[0] looked up on PATH), with
// standard input from /dev/null (or a file), in a process group of its own. Its standard
// output and error are collected as they arrive; output can also be read line by line.
// Signals go to its process id, and Stop ends it by process id (SIGTERM, a grace period,
// then SIGKILL), as does the destructor for what is still running. Used by one thread.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct ExitStatus {
  bool signaled = false;
  int code = -1;   // exit status when not signaled
  int signal = 0;  // terminating signal when signaled
};

class Subprocess {
 public:
  struct Options {
    std::vector<std::string> argv{};
    std::map<std::string, std::string> env{};  // added to (or replacing in) the test's own
    std::string cwd{};
    // Starts with a full standard-output pipe, so the child's first write
    // blocks until UnblockStdout.
    bool blockStdout = false;
    // Standard error to /dev/null instead of collected: for children whose own
    // children may outlive them and keep writing.
    bool quietStderr = false;
    // Standard input from this file instead of /dev/null.
    std::string stdinPath{};
  };

  // Throws when the child cannot be started.
  [[nodiscard]] static std::unique_ptr<Subprocess> Start(Options options);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig) const;
  // Drains the filler of blockStdout and lets the child write.
  void UnblockStdout();

  // Waits until standard output (error) holds `text`; false after `timeout`.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout);
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout);
  // The next line of standard output not read yet, without its line end; nothing at
  // the deadline or once output has ended.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Waits for the end; absent after `timeout` (the child keeps running).
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);
  // SIGTERM, a grace period, then SIGKILL; waits for the end.
  void Stop();

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  Subprocess() = default;
  bool WaitFor(const std::string Subprocess::*stream, const std::string& text,
               std::chrono::milliseconds timeout);
  void Read(int fd, std::string Subprocess::*stream, bool Subprocess::*done);
  void Ended(ExitStatus status);

  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  int stdoutWriteFd_ = -1;  // kept while blockStdout holds the pipe full
  int stderrFd_ = -1;
  // Readable once the child is reaped: the readers then take what is left and stop,
  // even when a grandchild still holds the pipes.
  int endedFds_[2] = {-1, -1};
  std::optional<ExitStatus> exit_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string stdout_;
  std::string stderr_;
  size_t lineStart_ = 0;  // where ReadLine goes on in stdout_
  bool stdoutDone_ = false;
  bool stderrDone_ = false;
  std::vector<std::thread> readers_;
};

}  // namespace testsupport
