#pragma once
// Waiting for SIGINT/SIGTERM and the orderly shutdown of the server mode.

#include <chrono>
#include <functional>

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

// Installs the signal handler, prints "\nPress Ctrl+C to stop.", waits for a
// signal and runs the steps on a thread of their own. Returns after "Bye!";
// a second signal or a sequence still running after `timeout` ends the process
// with status 1.
void waitForShutdown(ShutdownSteps steps,
                     std::chrono::milliseconds timeout = std::chrono::seconds(3));

}  // namespace server
