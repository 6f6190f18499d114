#include "server/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace server {
namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = write(signalPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

bool routeSignals() {
  if (pipe2(signalPipe, O_CLOEXEC) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return true;
}

bool nextSignal() {
  for (;;) {
    // Waiting in poll, not in read: GCC 12's ThreadSanitizer holds back a signal that
    // comes while its thread waits in read until that thread's next intercepted call,
    // which never comes, but runs the handler at once in poll.
    pollfd readable{.fd = signalPipe[0], .events = POLLIN, .revents = 0};
    if (poll(&readable, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    unsigned char byte;
    const ssize_t n = read(signalPipe[0], &byte, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

void wakeSignalReader() { onSignal(0); }

}  // namespace server
