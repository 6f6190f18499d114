#pragma once
// A child process for tests: its standard output and error are collected as
// they arrive, signals can be sent, and its end is awaited with a time limit.
// The destructor kills what is still running. Not thread-safe.

#include <sys/types.h>

#include <chrono>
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
    std::vector<std::string> argv;
    std::vector<std::string> env;  // extra "NAME=value" entries over the test's own
    std::string cwd;
    // Starts with a full standard-output pipe, so the child's first write
    // blocks until UnblockStdout.
    bool blockStdout = false;
  };

  static std::unique_ptr<Subprocess> Start(Options options);
  ~Subprocess();

  pid_t Pid() const { return pid_; }
  void Signal(int sig) const;
  // Drains the filler of blockStdout and lets the child write.
  void UnblockStdout();

  // Waits until standard output (error) holds `text`; false after `timeout`.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout);
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout);
  // Waits for the end; absent after `timeout` (the child keeps running).
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  Subprocess() = default;
  bool WaitFor(const std::string Subprocess::*stream, const std::string& text,
               std::chrono::milliseconds timeout);
  void Read(int fd, std::string Subprocess::*stream);

  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  int stdoutWriteFd_ = -1;  // kept while blockStdout holds the pipe full
  int stderrFd_ = -1;
  std::optional<ExitStatus> exit_;
  mutable std::mutex mu_;
  std::string stdout_;
  std::string stderr_;
  std::vector<std::thread> readers_;
};

}  // namespace testsupport
