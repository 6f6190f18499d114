#include "server/shutdown.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "base/channel.h"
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

}  // namespace

// The reader thread lives as long as the process.
std::shared_ptr<base::Channel<int>> notifySignals(std::size_t capacity) {
  auto queue = std::make_shared<base::Channel<int>>(capacity);
  if (pipe2(signalPipe, O_CLOEXEC) != 0) return queue;
  std::thread([queue, fd = signalPipe[0]] {
    for (;;) {
      unsigned char byte;
      ssize_t n = read(fd, &byte, 1);
      if (n == 1) {
        (void)queue->TrySend(byte);
      } else if (n < 0 && errno != EINTR) {
        return;
      }
    }
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return queue;
}

void waitForShutdown(ShutdownSteps steps, std::chrono::milliseconds timeout) {
  auto signals = notifySignals(2);
  say("\nPress Ctrl+C to stop.");
  (void)signals->Receive();
  say("\nShutting down...");

  std::thread([signals] {
    if (signals->Receive()) {
      say("\nForce exit!");
      exitProcess(1);
    }
  }).detach();

  auto done = std::make_shared<base::Channel<bool>>(1);
  std::thread([done, steps = std::move(steps)] {
    for (const auto* step : {&steps.stopMonitor, &steps.stopCapturer, &steps.stopPipeline,
                             &steps.closeShm, &steps.closeRouter})
      if (*step) (*step)();
    (void)done->TrySend(true);
  }).detach();

  if (!done->ReceiveFor(timeout)) {
    say("Shutdown timeout, force exit!");
    exitProcess(1);
  }
  say("Bye!");
}

}  // namespace server
