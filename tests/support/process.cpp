/*
 * Spawns and supervises a test child with posix_spawnp, in a process group of its own. ReadLine
 * collects pipe output in buffered_ and hands out whole lines. Wait reaps the child by polling
 * waitpid and caches the status in status_, which Running and Stop consult. Stop and the
 * destructor escalate from SIGTERM to SIGKILL. Moves hand over the pid and descriptor, so only one
 * object reaps a given child.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace testsupport {

// Inherited entries whose name (the text before the first '=') appears in extra are dropped, then
// each extra pair is appended: PATH=/bin with extra {PATH: /x} yields PATH=/x once.
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (!extra.contains(name)) env.push_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

Process::Process(const std::vector<std::string>& argv, Options options) {
  int out[2] = {-1, -1};
  // O_CLOEXEC keeps both pipe ends out of the child; the dup2 below gives it descriptor 1, which
  // does not carry the flag.
  if (options.capture_stdout && pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.capture_stdout) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (options.quiet_stderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // With SETPGROUP and the default group of 0, the child leads a new process group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto env_strings = EnvironmentWith(options.env);
  std::vector<char*> env;
  for (auto& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);
  // posix_spawnp returns an error number rather than setting errno.
  int err = posix_spawnp(&pid_, argv[0].c_str(), &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent drops its write end, so read sees end of file once the child and its descendants
  // close theirs.
  if (options.capture_stdout) {
    close(out[1]);
    out_fd_ = out[0];
  }
  if (err != 0) {
    pid_ = -1;
    throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(err));
  }
}

Process::~Process() {
  Stop();
  if (out_fd_ >= 0) close(out_fd_);
}

// Members start at their defaults (pid -1, no descriptor), so the assignment's Stop and close have
// nothing to act on.
Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The current child is stopped and its pipe closed before the other's are taken; the source is
    // left with pid -1 and descriptor -1, so its destructor does nothing.
    Stop();
    if (out_fd_ >= 0) close(out_fd_);
    pid_ = std::exchange(other.pid_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    buffered_ = std::move(other.buffered_);
    status_ = other.status_;
  }
  return *this;
}

// A zero timeout makes Wait a single non-blocking waitpid; once reaped, the cached status keeps
// this false.
bool Process::Running() { return pid_ > 0 && !Wait(std::chrono::milliseconds(0)); }

std::optional<std::string> Process::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A line already buffered is returned without touching the pipe; bytes after the newline stay
    // for the next call.
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (out_fd_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    // A poll timeout or error goes round the loop, and the deadline check then ends it.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out_fd_, buf, sizeof buf);
    // End of file or a read error closes the pipe; lines still buffered are handed out, then calls
    // return nothing at once.
    if (n <= 0) {
      close(out_fd_);
      out_fd_ = -1;
      continue;
    }
    buffered_.append(buf, n);
  }
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG keeps each check non-blocking, so the loop polls every 5 ms until the deadline; a
    // waitpid error returns nothing at once.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      return status_;
    }
    if (r < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Process::Stop() {
  // Nothing to do for a child that never started, was moved away or is already reaped.
  if (pid_ <= 0 || status_) return;
  kill(pid_, SIGTERM);
  // A child that ignores SIGTERM costs 2 s before SIGKILL, then up to 5 s more for the reap.
  if (!Wait(std::chrono::milliseconds(2000))) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::milliseconds(5000));
  }
}

}  // namespace testsupport
