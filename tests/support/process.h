#pragma once
// testsupport::Process: a child process for tests, started without a shell, with standard input
// from /dev/null, optionally with its standard output readable line by line, in a
// process group of its own. Stopped by its process id (SIGTERM, then SIGKILL) when the
// object goes. Used by one thread.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class Process {
 public:
  struct Options {
    std::map<std::string, std::string> env{};  // added to (or replacing in) the environment
    bool capture_stdout = false;
    bool quiet_stderr = false;  // standard error to /dev/null
  };

  Process() = default;
  // Starts `argv` (argv[0] looked up on PATH); aborts the test on failure.
  Process(const std::vector<std::string>& argv, Options options);
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;

  pid_t Pid() const { return pid_; }
  bool Running();
  // The next line of standard output, without its line end; nothing at the deadline or end.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Waits up to `timeout` for the process to end; its wait status.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // SIGTERM, a grace period, then SIGKILL; waits for the end.
  void Stop();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffered_;
  std::optional<int> status_;
};

// The current environment with `extra` applied, as NAME=value texts.
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& extra);

}  // namespace testsupport
