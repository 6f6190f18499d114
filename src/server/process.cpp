#include "server/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace server {

void say(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

namespace {

std::mutex exitMu;
std::vector<std::function<void()>> atExit;  // under exitMu

}  // namespace

void onProcessExit(std::function<void()> fn) {
  std::lock_guard lock(exitMu);
  atExit.push_back(std::move(fn));
}

void fillStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is `fd` itself: the ones below are open by now.
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

void exitProcess(int status) {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(exitMu);
    hooks.swap(atExit);
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
  std::fflush(stdout);
  std::fflush(stderr);
  base::FlushLog();
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips LeakSanitizer's check at exit: under AddressSanitizer it runs here, so
  // the suite's runs of the executable are checked for leaks too.
  __lsan_do_leak_check();
#endif
  _exit(status);
}

}  // namespace server
