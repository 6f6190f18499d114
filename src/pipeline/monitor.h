#pragma once
// pipeline::Monitor asks a vision model, at a fixed interval, to describe the screen in a
// sentence or two, and keeps the last MaxObservations checks, answers and failures alike.
// Each run of the monitor is one loop thread that the monitor owns: Stop cancels the run
// (also a model call in progress) and joins it. Thread-safe; Start and Stop exclude each
// other, the counters and the interval are atomic, a reader-writer lock guards the
// observations, and no lock is held across a capture read, an encoding or a model call.
//
//   auto monitor = pipeline::NewMonitor(capturer, &scaler, provider);
//   monitor->Start();
//   pipeline::MonitorStatus status = monitor->Status();
//   monitor->Stop();

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"

namespace capture {
class Capturer;
}
namespace imaging {
class Scaler;
}
namespace vlm {
class Provider;
}

namespace pipeline {

inline constexpr std::chrono::seconds DefaultMonitorInterval{30};
inline constexpr size_t MaxObservations = 50;
// The longest interval held; larger values are taken as this (a count of nanoseconds must
// not overflow, nor must a deadline computed from it).
inline constexpr std::chrono::seconds kMaxMonitorInterval{int64_t{1} << 30};

struct MonitorObservation {
  std::chrono::system_clock::time_point Timestamp;  // when the check began
  std::string Summary;
  int64_t ImageSizeKB = 0;
  int64_t LatencyMs = 0;
  std::string Error;  // left out of the JSON when empty
};

struct MonitorStatus {
  bool Running = false;
  int64_t IntervalSec = 0;
  int64_t TotalChecks = 0;
  int64_t TotalErrors = 0;
  std::vector<MonitorObservation> Observations;  // oldest first
};

[[nodiscard]] nlohmann::ordered_json ToJSON(const MonitorObservation& o);
[[nodiscard]] nlohmann::ordered_json ToJSON(const MonitorStatus& s);

// The text part of every check.
[[nodiscard]] const std::string& MonitorPrompt();

// The interval VLM_MONITOR_INTERVAL_SEC gives (a decimal integer above 0, sign allowed),
// else DefaultMonitorInterval.
[[nodiscard]] std::chrono::nanoseconds MonitorIntervalFromEnv();

// The deadline of one model call: half the interval, kept within 10..60 s.
[[nodiscard]] std::chrono::nanoseconds MonitorCallTimeout(std::chrono::nanoseconds interval);

class Monitor {
 public:
  // The monitor with this interval, stopped, with no observations. NewMonitor is the
  // usual way; tests pass intervals below the one second SetInterval allows.
  Monitor(std::shared_ptr<capture::Capturer> capturer, const imaging::Scaler* scaler,
          std::shared_ptr<vlm::Provider> provider, std::chrono::nanoseconds interval);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Starts a run; the first check comes one interval later. Nothing while running.
  void Start();
  // Ends the current run and returns once its loop has ended. Nothing while stopped.
  void Stop();
  // From the next wait on, at least one second apart.
  void SetInterval(std::chrono::nanoseconds d);
  [[nodiscard]] MonitorStatus Status() const;

 private:
  void loop(const base::Context& run);
  void checkOnce(const base::Context& run);
  void addObservation(MonitorObservation o);

  const std::shared_ptr<capture::Capturer> capturer_;
  const imaging::Scaler* const scaler_;
  const std::shared_ptr<vlm::Provider> provider_;
  std::atomic<int64_t> interval_;  // nanoseconds
  mutable std::shared_mutex mu_;   // guards observations_
  std::vector<MonitorObservation> observations_;
  std::atomic<int64_t> totalChecks_ = 0;
  std::atomic<int64_t> totalErrors_ = 0;
  std::atomic<bool> running_ = false;
  std::atomic<bool> failed_ = false;  // the loop of this run ended by an exception
  std::mutex lifecycleMu_;            // guards run_ and loop_, and orders Start against Stop
  base::Context run_;                 // the current run's cancellation
  std::thread loop_;
};

// A monitor with the interval from the environment; logs it.
[[nodiscard]] std::shared_ptr<Monitor> NewMonitor(std::shared_ptr<capture::Capturer> capturer,
                                                  const imaging::Scaler* scaler,
                                                  std::shared_ptr<vlm::Provider> provider);

}  // namespace pipeline
