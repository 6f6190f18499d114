#include "server/shutdown.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string_view>

#include "base/log.h"
#include "base/stop_signal.h"
#include "base/thread.h"
#include "desktop/display_lost.h"
#include "server/process.h"
#include "server/signals.h"

namespace server {
namespace {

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

std::atomic<bool> lostDisplay{false};

}  // namespace

void endOnDisplayLoss() {
  desktop::SetDisplayLostHandler([] {
    lostDisplay = true;  // seen by a wait that begins later
    wakeSignalReader(kDisplayLost);
  });
}

bool displayLost() { return lostDisplay; }

int waitForShutdown(ShutdownSteps steps, std::chrono::milliseconds timeout) {
  const bool routed = routeSignals();
  say("\nPress Ctrl+C to stop.");
  if (!routed)
    for (;;) pause();  // the first signal ends the process by its default effect
  if (!lostDisplay) (void)nextSignal();
  say("\nShutting down...");

  auto watcher = base::StartThread("force-exit watcher", [] {
    // Only a signal forces the end: a display lost meanwhile changes nothing.
    for (auto why = nextSignal(); why; why = nextSignal())
      if (*why != kDisplayLost) return endWith("\nForce exit!", 1);
  });
  if (!watcher) base::Logf("Shutdown: no force-exit watcher: {}", watcher.error().Text());

  base::StopSignal done;
  const auto run = [&done, &steps] {
    for (const auto* step : {&steps.stopMonitor, &steps.stopCapturer, &steps.stopPipeline,
                             &steps.closeShm, &steps.closeRouter})
      if (*step) (*step)();
    done.Raise();
  };
  // Without a thread of its own the sequence runs here, and only a signal can cut it short.
  auto sequence = base::StartThread("shutdown", run);
  if (!sequence) {
    base::Logf("Shutdown: the sequence runs without a time limit: {}", sequence.error().Text());
    run();
  }

  if (!done.WaitFor(timeout)) endWith("Shutdown timeout, force exit!", 1);
  {
    std::lock_guard lock(endMu);
    orderlyEnd = true;
  }
  wakeSignalReader();  // wakes the watcher, which now ends quietly
  if (watcher) watcher->join();
  if (sequence) sequence->join();
  say("Bye!");
  return lostDisplay ? 1 : 0;
}

}  // namespace server
