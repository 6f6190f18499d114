/*
 * Runs a test child with posix_spawnp and collects its output on background reader threads. Start
 * wires the pipes and spawns. Each reader appends to stdout_ or stderr_ under mu_ and notifies
 * changed_, which WaitFor and ReadLine wait on. Wait reaps the child, records exit_ and writes a
 * byte to endedFds_, so readers drain what is left and stop even while a grandchild holds the
 * pipes, then joins them. Stop and the destructor end a child still running.
 */
#include "subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// The current environment with `extra` applied, as NAME=value texts.
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& extra) {
  // A name listed in extra drops the inherited entry, so each name appears once.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (!extra.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

}  // namespace

std::unique_ptr<Subprocess> Subprocess::Start(Options options) {
  std::unique_ptr<Subprocess> p(new Subprocess());
  // err starts at -1 so that, with quietStderr, later checks see no stderr pipe and start no
  // reader for it.
  int out[2], err[2] = {-1, -1};
  // endedFds_ is made in every case, because each reader polls its read end.
  if (pipe2(out, O_CLOEXEC) != 0 || (!options.quietStderr && pipe2(err, O_CLOEXEC) != 0) ||
      pipe2(p->endedFds_, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  if (options.blockStdout) {
    // Shrinking the pipe to 4096 bytes keeps the filler small; F_SETPIPE_SZ returns the size
    // actually set, and 4096 is used when it fails.
    int size = fcntl(out[1], F_SETPIPE_SZ, 4096);
    std::string filler(size > 0 ? size : 4096, '#');
    fcntl(out[1], F_SETFL, O_NONBLOCK);
    // Non-blocking writes go on until the pipe refuses more, leaving it full, so the child's first
    // write to standard output blocks.
    while (write(out[1], filler.data(), filler.size()) > 0) {
    }
    // O_NONBLOCK belongs to the open file that the child will share, so blocking mode is restored
    // before spawning.
    fcntl(out[1], F_SETFL, 0);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(
      &actions, 0, options.stdinPath.empty() ? "/dev/null" : options.stdinPath.c_str(), O_RDONLY,
      0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (options.quietStderr) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  }
  // The directory change happens in the child before exec; addchdir_np is a glibc extension.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  // The child starts in a process group of its own, with default signal
  // dispositions and nothing blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Every signal is reset to its default action in the child, so a SIGTERM that the test process
  // ignores or handles still ends it.
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 makes the child's own pid its group id.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  for (auto& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = EnvironmentWith(options.env);
  std::vector<char*> env;
  for (auto& e : envStrings) env.push_back(e.data());
  env.push_back(nullptr);

  // An empty argv becomes EINVAL instead of a call to posix_spawnp with no program.
  int rc = options.argv.empty()
               ? EINVAL
               : posix_spawnp(&p->pid_, argv[0], &actions, &attr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's copy of the stderr write end is closed, so its reader sees end of file once the
  // child's side closes.
  if (err[1] >= 0) close(err[1]);
  p->stdoutFd_ = out[0];
  p->stderrFd_ = err[0];
  // exit_ is set so the destructor, which runs when p is released during the throw, skips Stop and
  // SIGKILL.
  if (rc != 0) {
    close(out[1]);
    p->pid_ = -1;
    p->exit_ = ExitStatus{};  // nothing to stop
    throw std::runtime_error("spawn " + (options.argv.empty() ? "" : options.argv[0]) + ": " +
                             std::strerror(rc));
  }
  // With blockStdout the parent keeps the write end open and starts no stdout reader until
  // UnblockStdout.
  if (options.blockStdout) {
    p->stdoutWriteFd_ = out[1];
  } else {
    close(out[1]);
    // Readers hold a raw pointer; the destructor joins every reader before closing descriptors, so
    // the object outlives them.
    p->readers_.emplace_back(
        [q = p.get()] { q->Read(q->stdoutFd_, &Subprocess::stdout_, &Subprocess::stdoutDone_); });
  }
  if (p->stderrFd_ >= 0)
    p->readers_.emplace_back(
        [q = p.get()] { q->Read(q->stderrFd_, &Subprocess::stderr_, &Subprocess::stderrDone_); });
  return p;
}

Subprocess::~Subprocess() {
  Stop();
  // The child has not been reaped yet: it is killed and reaped with a blocking waitpid, and Ended
  // wakes the readers so the joins below return.
  if (!exit_) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    Ended(ExitStatus{});
  }
  if (stdoutWriteFd_ >= 0) close(stdoutWriteFd_);
  for (auto& t : readers_) t.join();
  for (int fd : {stdoutFd_, stderrFd_, endedFds_[0], endedFds_[1]})
    if (fd >= 0) close(fd);
}

void Subprocess::Signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

void Subprocess::UnblockStdout() {
  if (stdoutWriteFd_ < 0) return;
  // The filler is ours: read it away, then collect what the child writes.
  std::string filler(4096, '\0');
  fcntl(stdoutFd_, F_SETFL, O_NONBLOCK);
  while (read(stdoutFd_, filler.data(), filler.size()) > 0) {
    if (filler.find_first_not_of('#') != std::string::npos) break;
  }
  fcntl(stdoutFd_, F_SETFL, 0);
  // Closing the parent's write end lets the new reader see end of file once the child closes its
  // side.
  close(stdoutWriteFd_);
  stdoutWriteFd_ = -1;
  readers_.emplace_back(
      [this] { Read(stdoutFd_, &Subprocess::stdout_, &Subprocess::stdoutDone_); });
}

// Runs on one thread per stream; member pointers choose stdout_ or stderr_ and the matching done
// flag.
void Subprocess::Read(int fd, std::string Subprocess::*stream, bool Subprocess::*done) {
  char buf[4096];
  bool draining = false;
  for (;;) {
    if (!draining) {
      // Polling the ended pipe alongside fd lets the reader notice the child's end even when a
      // grandchild keeps the write end open and no end of file comes.
      pollfd fds[2] = {{fd, POLLIN, 0}, {endedFds_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Draining reads are non-blocking, so the loop takes what is buffered and stops at EAGAIN
      // instead of waiting on a grandchild.
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        // The child is gone: what it wrote is in the pipe already.
        draining = true;
        fcntl(fd, F_SETFL, O_NONBLOCK);
        continue;
      }
    }
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      std::lock_guard lock(mu_);
      (this->*stream).append(buf, n);
      changed_.notify_all();
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  std::lock_guard lock(mu_);
  // Setting done under the lock and notifying lets ReadLine stop waiting for a line that will
  // never come.
  this->*done = true;
  changed_.notify_all();
}

bool Subprocess::WaitFor(const std::string Subprocess::*stream, const std::string& text,
                         std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate is checked first, so text already collected returns true at once; the search
  // covers the whole stream, including lines ReadLine has taken.
  return changed_.wait_for(lock, timeout,
                           [&] { return (this->*stream).find(text) != std::string::npos; });
}

bool Subprocess::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(&Subprocess::stdout_, text, timeout);
}

bool Subprocess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(&Subprocess::stderr_, text, timeout);
}

std::optional<std::string> Subprocess::ReadLine(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  size_t nl = std::string::npos;
  // For stdout_ "a\nb" with lineStart_ 0 this yields "a" and sets lineStart_ to 2; the next call
  // returns nothing at the timeout, or when output ends before another newline.
  changed_.wait_for(lock, timeout, [&] {
    nl = stdout_.find('\n', lineStart_);
    return nl != std::string::npos || stdoutDone_;
  });
  if (nl == std::string::npos) return std::nullopt;
  std::string line = stdout_.substr(lineStart_, nl - lineStart_);
  lineStart_ = nl + 1;
  return line;
}

// The byte is never read; it only leaves endedFds_[0] readable for good, so every reader's poll
// returns.
void Subprocess::Ended(ExitStatus status) {
  exit_ = status;
  char one = 1;
  while (write(endedFds_[1], &one, 1) < 0 && errno == EINTR) {
  }
}

std::optional<ExitStatus> Subprocess::Wait(std::chrono::milliseconds timeout) {
  if (exit_) return exit_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    // The wait status is decoded: the signal number when a signal killed the child, otherwise the
    // exit code.
    if (r == pid_) {
      ExitStatus e;
      e.signaled = WIFSIGNALED(status);
      if (e.signaled) {
        e.signal = WTERMSIG(status);
      } else {
        e.code = WEXITSTATUS(status);
      }
      Ended(e);
      // Let the readers collect the last bytes before callers look at them.
      for (auto& t : readers_) t.join();
      readers_.clear();
      return exit_;
    }
    // EINTR is retried; any other waitpid error returns nothing and records no exit.
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Subprocess::Stop() {
  // Nothing to do for a child that never started or is already reaped.
  if (pid_ <= 0 || exit_) return;
  kill(pid_, SIGTERM);
  // A child that ignores SIGTERM costs 2 s before SIGKILL, then up to 5 s more for the reap.
  if (!Wait(std::chrono::milliseconds(2000))) {
    kill(pid_, SIGKILL);
    (void)Wait(std::chrono::milliseconds(5000));
  }
}

// Returns a copy taken under mu_, since reader threads may be appending.
std::string Subprocess::Stdout() const {
  std::lock_guard lock(mu_);
  return stdout_;
}

std::string Subprocess::Stderr() const {
  std::lock_guard lock(mu_);
  return stderr_;
}

}  // namespace testsupport
