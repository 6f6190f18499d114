#include "server/shutdown.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/stop_signal.h"
#include "server/process.h"

namespace server {
namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int sig) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = write(signalPipe[1], &byte, 1);
  errno = saved;
}

// Routes SIGINT and SIGTERM into the pipe, which keeps them in the order they came,
// so a second signal arriving while the first is taken is not lost. False when no
// pipe could be made: the signals then keep their default effect.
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

// Waits for the next byte on the pipe: a signal, or the wake-up of the orderly end.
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

// Three threads may end the process; whichever comes first has the last word.
std::mutex endMu;
bool orderlyEnd = false;

// Prints `text` and ends the process with `status`, unless the orderly end has begun.
void endWith(std::string_view text, int status) {
  std::lock_guard lock(endMu);
  if (orderlyEnd) return;
  say(text);
  exitProcess(status);
}

}  // namespace

void waitForShutdown(ShutdownSteps steps, std::chrono::milliseconds timeout) {
  const bool routed = routeSignals();
  say("\nPress Ctrl+C to stop.");
  if (!routed)
    for (;;) pause();  // the first signal ends the process by its default effect
  (void)nextSignal();
  say("\nShutting down...");

  std::thread watcher([] {
    if (nextSignal()) endWith("\nForce exit!", 1);
  });

  base::StopSignal done;
  std::thread sequence([&done, &steps] {
    for (const auto* step : {&steps.stopMonitor, &steps.stopCapturer, &steps.stopPipeline,
                             &steps.closeShm, &steps.closeRouter})
      if (*step) (*step)();
    done.Raise();
  });

  if (!done.WaitFor(timeout)) endWith("Shutdown timeout, force exit!", 1);
  {
    std::lock_guard lock(endMu);
    orderlyEnd = true;
  }
  onSignal(0);  // wakes the watcher, which now ends quietly
  watcher.join();
  sequence.join();
  say("Bye!");
}

}  // namespace server
