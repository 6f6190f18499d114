#include "base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/unique_fd.h"

extern char** environ;

namespace base {
namespace {

using Clock = std::chrono::steady_clock;

// Go's wording for system errors: strerror with a lower-case first letter.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Resolved before fork: the child may only make async-signal-safe calls.
Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Fail(Errorf("exec: \"{}\": executable file not found in $PATH", name));
}

struct CStrings {
  explicit CStrings(const std::vector<std::string>& strings) {
    for (const auto& s : strings) ptrs.push_back(const_cast<char*>(s.c_str()));
    ptrs.push_back(nullptr);
  }
  std::vector<char*> ptrs;
};

// What the child reports through its error pipe when it fails before exec, or what a
// watched detached program ended with.
struct StartFailure {
  int step;  // 0 chdir, 1 exec, 2 other set-up, 3 the watched program failed
  int err;   // errno; for step 3 the wait status
};
constexpr int kWatchedFailed = 3;

// In the middle process of a detached start (async-signal-safe calls only): waits up to
// `watch` for the program, and reports through `report` an end with an error.
void WatchInMiddle(pid_t program, std::chrono::milliseconds watch, int report) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long deadline = now.tv_sec * 1000000000LL + now.tv_nsec +
                             std::chrono::duration_cast<std::chrono::nanoseconds>(watch).count();
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(program, &status, WNOHANG);
    if (r == program) {
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        StartFailure f{kWatchedFailed, status};
        [[maybe_unused]] auto n = ::write(report, &f, sizeof f);
      }
      return;
    }
    if (r < 0 && errno != EINTR) return;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec * 1000000000LL + now.tv_nsec >= deadline) return;
    const timespec pause{0, 5 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
}

// Go's wording for how a program ended: "exit status 3", "signal: killed".
std::string EndText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z')
      name[0] = static_cast<char>(name[0] - 'A' + 'a');
    return "signal: " + name;
  }
  return "exit status " + std::to_string(status);
}

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", ErrnoText(errno)));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

struct Started {
  pid_t pid = -1;
  UniqueFd out, err;  // absent when detached
  Clock::time_point at;
};

enum class Mode {
  kAttached,  // leads a process group of ours, output captured
  kDetached,  // a session of its own from a second fork: nothing left for us to reap
  kSession,   // a session of its own, still our child: the caller waits for it
};

// Forks and execs. Detached children start a session of their own from a second
// fork, so nothing is left for us to reap (the middle process watches the program for
// `watch` first); attached ones lead a process group.
Result<Started> Start(const SubprocessOptions& options, Mode mode,
                      std::chrono::milliseconds watch = {}) {
  const bool detached = mode != Mode::kAttached;
  if (options.argv.empty()) return Fail(Error("exec: no command"));
  auto path = LookPath(options.argv[0]);
  if (!path) return Fail(path.error());
  std::vector<std::string> env = options.env ? *options.env : Environment();
  CStrings argv(options.argv), envp(env);

  auto errPipe = MakePipe();
  if (!errPipe) return Fail(errPipe.error());
  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull) return Fail(Errorf("open /dev/null: {}", ErrnoText(errno)));
  Pipe out, err;
  if (!detached) {
    auto o = MakePipe();
    if (!o) return Fail(o.error());
    auto e = MakePipe();
    if (!e) return Fail(e.error());
    out = std::move(*o);
    err = std::move(*e);
  }
  const char* dir = options.dir.empty() ? nullptr : options.dir.c_str();
  const int report = errPipe->write.Get();
  const int nul = devnull.Get();
  const int outFd = detached ? nul : out.write.Get();
  const int errFd = detached ? nul : err.write.Get();

  Started started;
  started.at = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) return Fail(Errorf("fork/exec {}: {}", *path, ErrnoText(errno)));
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    auto fail = [report](int step) {
      StartFailure f{step, errno};
      [[maybe_unused]] auto n = ::write(report, &f, sizeof f);
      ::_exit(127);
    };
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);  // a server ignores it; the child must not
    if (detached) {
      if (::setsid() < 0) fail(2);
      // What outlives us keeps none of our descriptors: a browser holding the listening
      // socket would keep the port from the next run. (Kernels before 5.11 lack this.)
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    }
    if (mode == Mode::kDetached) {
      if (watch.count() > 0) ::sigaction(SIGCHLD, &dfl, nullptr);  // so that waitpid sees it
      pid_t second = ::fork();
      if (second < 0) fail(2);
      if (second > 0) {
        if (watch.count() > 0) WatchInMiddle(second, watch, report);
        ::_exit(0);
      }
    } else if (mode == Mode::kAttached && ::setpgid(0, 0) != 0) {
      fail(2);
    }
    if (::dup2(nul, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) fail(2);
    if (dir && ::chdir(dir) != 0) fail(0);
    ::execve(path->c_str(), argv.ptrs.data(), envp.ptrs.data());
    fail(1);
  }
  // Parent: close the child's ends so that EOF means "started" or "ended".
  errPipe->write.Reset();
  out.write.Reset();
  err.write.Reset();
  if (!detached) ::setpgid(pid, pid);  // also here, so a kill right after fork finds the group

  StartFailure failure{};
  ssize_t n;
  do {
    n = ::read(errPipe->read.Get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof failure) || mode == Mode::kDetached) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (n == static_cast<ssize_t>(sizeof failure)) {
    switch (failure.step) {
      case 0:
        return Fail(Errorf("chdir {}: {}", options.dir, ErrnoText(failure.err)));
      case 1:
        return Fail(Errorf("fork/exec {}: {}", *path, ErrnoText(failure.err)));
      case kWatchedFailed:
        return Fail(Error(EndText(failure.err)));
      default:
        return Fail(Errorf("fork/exec {}: {}", *path, ErrnoText(failure.err)));
    }
  }
  started.pid = pid;
  started.out = std::move(out.read);
  started.err = std::move(err.read);
  return started;
}

// Keeps up to `limit` bytes and notes whether more came.
struct Capped {
  std::string data;
  bool truncated = false;
  void Write(const char* p, size_t n, size_t limit) {
    size_t room = limit > data.size() ? limit - data.size() : 0;
    if (n > room) truncated = true;
    data.append(p, std::min(n, room));
  }
};

// Reads what is ready on `fd`; false at EOF or on an error (the stream is done).
bool Drain(UniqueFd& fd, Capped& sink, size_t limit) {
  std::array<char, 16384> buf;
  ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
  if (n > 0) {
    sink.Write(buf.data(), static_cast<size_t>(n), limit);
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  fd.Reset();
  return false;
}

UniqueFd PidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return UniqueFd();
#endif
}

}  // namespace

std::vector<std::string> Environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

Result<void> StartDetached(const SubprocessOptions& options, std::chrono::milliseconds watch) {
  auto started = Start(options, Mode::kDetached, watch);
  if (!started) return Fail(started.error());
  return Ok();
}

namespace {

// An eventfd that becomes readable once `ctx` ends, polled beside a child's descriptors.
struct ContextWake {
  // Shared with the callback, which may still run while the watcher drops it.
  std::shared_ptr<UniqueFd> fd;
  std::shared_ptr<void> hook;
  [[nodiscard]] int Get() const { return fd->Get(); }
};

Result<ContextWake> WakeWhenDone(const Context& ctx) {
  auto fd = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!*fd) return Fail(Errorf("eventfd: {}", ErrnoText(errno)));
  auto hook = ctx.OnDone([fd] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd->Get(), &one, sizeof one);
  });
  return ContextWake{std::move(fd), std::move(hook)};
}

}  // namespace

Result<void> WatchDetached(const Context& ctx, const SubprocessOptions& options) {
  if (auto e = ctx.Err()) return Fail(*e);
  auto wake = WakeWhenDone(ctx);
  if (!wake) return Fail(wake.error());
  auto started = Start(options, Mode::kSession);
  if (!started) return Fail(started.error());
  const pid_t pid = started->pid;
  UniqueFd pidfd = PidFd(pid);
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
      return Fail(Error(EndText(status)));
    }
    if (r < 0 && errno != EINTR) return Ok();  // reaped elsewhere: nothing to learn
    std::array<pollfd, 2> fds{{{wake->Get(), POLLIN, 0}, {pidfd.Get(), POLLIN, 0}}};
    // Without a pidfd the end is noticed by polling waitpid.
    if (::poll(fds.data(), pidfd ? 2 : 1, pidfd ? -1 : 10) < 0 && errno != EINTR) return Ok();
    if (fds[0].revents) return Ok();  // the watch is over; the program runs on
  }
}

Result<SubprocessResult> RunSubprocess(const Context& ctx, const SubprocessOptions& options) {
  if (auto e = ctx.Err()) return Fail(*e);
  auto wake = WakeWhenDone(ctx);
  if (!wake) return Fail(wake.error());
  auto started = Start(options, Mode::kAttached);
  if (!started) return Fail(started.error());
  const pid_t pid = started->pid;
  UniqueFd pidfd = PidFd(pid);

  SubprocessResult result;
  Capped out, err;
  const size_t limit = options.output_limit;
  bool reaped = false;
  int status = 0;
  auto tryReap = [&] {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      reaped = true;
      result.elapsed = Clock::now() - started->at;
    }
  };
  auto killGroup = [&] { ::kill(-pid, SIGKILL); };

  // Until the child ends: read both streams, watch the context.
  while (!reaped) {
    std::array<pollfd, 4> fds{};
    int n = 0;
    int outAt = -1, errAt = -1, pidAt = -1, wakeAt = -1;
    if (started->out) fds[outAt = n++] = {started->out.Get(), POLLIN, 0};
    if (started->err) fds[errAt = n++] = {started->err.Get(), POLLIN, 0};
    if (pidfd) fds[pidAt = n++] = {pidfd.Get(), POLLIN, 0};
    if (!result.context_ended) fds[wakeAt = n++] = {wake->Get(), POLLIN, 0};
    // Without a pidfd the child's end is noticed by polling waitpid.
    int timeout = pidfd ? -1 : 10;
    if (::poll(fds.data(), static_cast<nfds_t>(n), timeout) < 0 && errno != EINTR) break;
    if (outAt >= 0 && fds[outAt].revents) Drain(started->out, out, limit);
    if (errAt >= 0 && fds[errAt].revents) Drain(started->err, err, limit);
    if (wakeAt >= 0 && fds[wakeAt].revents) {
      result.context_ended = true;
      killGroup();
    }
    if (pidAt < 0 || fds[pidAt].revents) tryReap();
  }
  if (!reaped) {  // poll failed: end it the hard way
    killGroup();
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.elapsed = Clock::now() - started->at;
  }
  // Whatever the child left in its group goes too; then the pipes close.
  killGroup();
  const auto drainUntil = Clock::now() + std::chrono::seconds(1);
  while ((started->out || started->err) && Clock::now() < drainUntil) {
    std::array<pollfd, 2> fds{};
    int n = 0;
    int outAt = -1, errAt = -1;
    if (started->out) fds[outAt = n++] = {started->out.Get(), POLLIN, 0};
    if (started->err) fds[errAt = n++] = {started->err.Get(), POLLIN, 0};
    if (::poll(fds.data(), static_cast<nfds_t>(n), 100) < 0 && errno != EINTR) break;
    if (outAt >= 0 && fds[outAt].revents) Drain(started->out, out, limit);
    if (errAt >= 0 && fds[errAt].revents) Drain(started->err, err, limit);
  }
  wake->hook.reset();

  if (WIFSIGNALED(status)) {
    result.exit_code = -1;
    result.signal = WTERMSIG(status);
  } else {
    result.exit_code = WEXITSTATUS(status);
  }
  result.out = std::move(out.data);
  result.err = std::move(err.data);
  result.out_truncated = out.truncated;
  result.err_truncated = err.truncated;
  return result;
}

}  // namespace base
