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
// signal (or a lost display) and runs the steps on a thread of their own. Returns
// after "Bye!" the status to end with: 0, or 1 when the display was lost. A second
// signal or a sequence still running after `timeout` ends the process with status 1.
int waitForShutdown(ShutdownSteps steps,
                    std::chrono::milliseconds timeout = std::chrono::seconds(3));

// From now on a lost display (desktop::ReportDisplayLost) wakes the mode's wait for a
// signal as a signal would, with the reason kDisplayLost.
void endOnDisplayLoss();
inline constexpr int kDisplayLost = 255;
// Whether the display was lost.
[[nodiscard]] bool displayLost();

}  // namespace server
