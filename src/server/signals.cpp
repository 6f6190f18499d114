#include "server/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace server {
namespace {

// Atomic because the handler may run in any thread that was started before routing.
std::atomic<int> signalRead{-1}, signalWrite{-1};
sigset_t waitMask;  // the routing thread's mask with SIGINT and SIGTERM let through

void onSignal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = write(signalWrite.load(std::memory_order_acquire), &byte, 1);
  errno = saved;
}

}  // namespace

bool routeSignals() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  signalRead.store(ends[0], std::memory_order_release);
  signalWrite.store(ends[1], std::memory_order_release);
  // The routing thread, and the threads it starts from now on, take the signals only
  // while they wait for them: one that comes earlier waits in the kernel instead of
  // landing in the middle of some call. GCC 12's ThreadSanitizer lost such signals.
  sigset_t routed;
  sigemptyset(&routed);
  sigaddset(&routed, SIGINT);
  sigaddset(&routed, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &routed, &waitMask);
  sigdelset(&waitMask, SIGINT);
  sigdelset(&waitMask, SIGTERM);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return true;
}

std::optional<int> nextSignal() {
  for (;;) {
    // ppoll lets the signals through for the wait alone, with no gap before it.
    pollfd readable{
        .fd = signalRead.load(std::memory_order_acquire), .events = POLLIN, .revents = 0};
    if (ppoll(&readable, 1, nullptr, &waitMask) < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    unsigned char byte;
    const ssize_t n = read(readable.fd, &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

void wakeSignalReader(unsigned char why) {
  const int fd = signalWrite.load(std::memory_order_acquire);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t n = write(fd, &why, 1);
}

}  // namespace server
