#include "subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace testsupport {

using Clock = std::chrono::steady_clock;

std::unique_ptr<Subprocess> Subprocess::Start(Options options) {
  std::unique_ptr<Subprocess> p(new Subprocess());
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  if (options.blockStdout) {
    int size = fcntl(out[1], F_SETPIPE_SZ, 4096);
    std::string filler(size > 0 ? size : 4096, '#');
    fcntl(out[1], F_SETFL, O_NONBLOCK);
    while (write(out[1], filler.data(), filler.size()) > 0) {
    }
    fcntl(out[1], F_SETFL, 0);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  // The child starts with default signal dispositions and nothing blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (auto& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  for (auto& e : options.env) envStrings.push_back(e);
  std::vector<char*> env;
  for (auto& e : envStrings) env.push_back(e.data());
  env.push_back(nullptr);

  int rc = posix_spawn(&p->pid_, argv[0], &actions, &attr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(out[1]);
    close(err[0]);
    throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  }
  p->stdoutFd_ = out[0];
  p->stderrFd_ = err[0];
  if (options.blockStdout) {
    p->stdoutWriteFd_ = out[1];
  } else {
    close(out[1]);
    p->readers_.emplace_back([q = p.get()] { q->Read(q->stdoutFd_, &Subprocess::stdout_); });
  }
  p->readers_.emplace_back([q = p.get()] { q->Read(q->stderrFd_, &Subprocess::stderr_); });
  return p;
}

Subprocess::~Subprocess() {
  if (!exit_) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  if (stdoutWriteFd_ >= 0) close(stdoutWriteFd_);
  for (auto& t : readers_) t.join();
  close(stdoutFd_);
  close(stderrFd_);
}

void Subprocess::Signal(int sig) const { kill(pid_, sig); }

void Subprocess::UnblockStdout() {
  if (stdoutWriteFd_ < 0) return;
  // The filler is ours: read it away, then collect what the child writes.
  std::string filler(4096, '\0');
  fcntl(stdoutFd_, F_SETFL, O_NONBLOCK);
  while (read(stdoutFd_, filler.data(), filler.size()) > 0) {
    if (filler.find_first_not_of('#') != std::string::npos) break;
  }
  fcntl(stdoutFd_, F_SETFL, 0);
  close(stdoutWriteFd_);
  stdoutWriteFd_ = -1;
  readers_.emplace_back([this] { Read(stdoutFd_, &Subprocess::stdout_); });
}

void Subprocess::Read(int fd, std::string Subprocess::*stream) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      std::lock_guard lock(mu_);
      (this->*stream).append(buf, n);
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

bool Subprocess::WaitFor(const std::string Subprocess::*stream, const std::string& text,
                         std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if ((this->*stream).find(text) != std::string::npos) return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Subprocess::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(&Subprocess::stdout_, text, timeout);
}

bool Subprocess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(&Subprocess::stderr_, text, timeout);
}

std::optional<ExitStatus> Subprocess::Wait(std::chrono::milliseconds timeout) {
  if (exit_) return exit_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      ExitStatus e;
      e.signaled = WIFSIGNALED(status);
      if (e.signaled) {
        e.signal = WTERMSIG(status);
      } else {
        e.code = WEXITSTATUS(status);
      }
      exit_ = e;
      // Let the readers collect the last bytes before callers look at them.
      for (auto& t : readers_) t.join();
      readers_.clear();
      return exit_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Subprocess::Stdout() const {
  std::lock_guard lock(mu_);
  return stdout_;
}

std::string Subprocess::Stderr() const {
  std::lock_guard lock(mu_);
  return stderr_;
}

}  // namespace testsupport
