#pragma once
// Waiting for SIGINT/SIGTERM and the orderly shutdown of the server mode.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/channel.h"

namespace server {

// What the shutdown sequence stops, in this order; an empty step is a part
// that does not exist. Each step returns once its part has stopped.
struct ShutdownSteps {
  std::function<void()> stopMonitor;
  std::function<void()> stopCapturer;
  std::function<void()> stopPipeline;
  std::function<void()> closeShm;
  std::function<void()> closeRouter;
};

// Routes SIGINT and SIGTERM into a queue of `capacity`, as they arrive; a signal that
// finds the queue full is dropped. Until this is called a signal has its default effect.
[[nodiscard]] std::shared_ptr<base::Channel<int>> notifySignals(std::size_t capacity);

// Installs the signal handler, prints "\nPress Ctrl+C to stop.", waits for a
// signal and runs the steps on a thread of their own. Returns after "Bye!";
// a second signal or a sequence still running after `timeout` ends the process
// with status 1.
void waitForShutdown(ShutdownSteps steps,
                     std::chrono::milliseconds timeout = std::chrono::seconds(3));

}  // namespace server
