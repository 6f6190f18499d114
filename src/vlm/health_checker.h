#pragma once
// vlm::HealthChecker: probes every configured model service at a fixed interval
// with a plain GET of its cheap model listing (no chat request, no provider
// object) and keeps one status per configured provider: reachable or not, how
// long the probe took, when it ran and why it failed. Owned by the router,
// which serves the statuses, refreshes them after a configuration change and
// stops the checker when it closes. Thread-safe: Statuses and Refresh may be
// called from any thread at any time; Start once, then Stop once.
//
//   auto checker = vlm::NewHealthChecker(*router, 30s);
//   router->SetHealthChecker(checker);
//   checker->Start();  // returns after the first probe of every provider

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/proxy.h"
#include "base/stop_signal.h"
#include "base/thread.h"
#include "vlm/config.h"

namespace vlm {

class Router;

struct HealthStatus {
  std::string Name{};
  std::string Type{};  // as configured
  std::string Model{};
  bool Active = false;
  bool Healthy = false;
  std::int64_t LatencyMs = 0;  // of the last probe, truncated
  std::string LastCheck{};     // local time of the last probe's result, RFC 3339 to the second
  std::string Error{};         // left out of the JSON form when empty
};

// The JSON form, members in declared order.
[[nodiscard]] nlohmann::ordered_json ToJSON(const HealthStatus& status);

// The URL a provider is probed at, chosen by its type as configured (case-sensitive).
[[nodiscard]] std::string buildProbeURL(const ProviderConfig& pc);

// What tests change; the defaults are the system's.
struct HealthCheckerOptions {
  std::chrono::milliseconds probeTimeout{8000};    // each probe's own deadline
  std::chrono::milliseconds clientTimeout{10000};  // the client's overall limit
  // Probes of one cycle that run at once, each with a connection of its own.
  std::size_t maxProbes = 32;
  // The proxy variables for a checker with no local endpoint; the process's when absent.
  std::optional<base::ProxyEnvironment> proxyEnvironment{};
  // How probe and round threads are started.
  base::ThreadStarter startThread = base::StartThread;
};

class HealthChecker {
 public:
  // One status per configured provider, "pending first check". Sends nothing.
  HealthChecker(std::shared_ptr<const VLMConfig> config, std::chrono::milliseconds interval,
                HealthCheckerOptions options = {});
  // Stops the loop, ends the probes of a Refresh round still running and joins it.
  ~HealthChecker();
  HealthChecker(const HealthChecker&) = delete;
  HealthChecker& operator=(const HealthChecker&) = delete;

  // Runs one whole probe cycle on the calling thread, then the periodic loop.
  void Start();
  // Copies of every status, in no promised order; never waits for a probe.
  [[nodiscard]] std::vector<HealthStatus> Statuses() const;
  // Rebuilds the table from the configuration (keeping the results of providers
  // still configured) and probes in the background; returns at once. One background
  // round runs at a time: a Refresh during a round makes it stale, and one more round
  // follows it, however many Refresh calls came meanwhile.
  void Refresh();
  // Ends the loop after its cycle in progress, whose probes give up at once, and waits
  // for it.
  void Stop();

  // Whether every probe goes without proxy (some endpoint was local at creation).
  [[nodiscard]] bool Direct() const { return client_.Options().direct; }
  [[nodiscard]] std::chrono::milliseconds Interval() const { return interval_; }

 private:
  void checkAll();
  void checkOne(const ProviderConfig& pc, const base::Context& deadline);
  void runRefreshRounds();

  const std::shared_ptr<const VLMConfig> config_;
  const std::chrono::milliseconds interval_;
  const std::chrono::milliseconds probeTimeout_;
  const std::size_t maxProbes_;
  const base::HttpClient client_;
  const base::ThreadStarter startThread_;
  const base::Context lifetime_;  // cancelled by the destructor only

  mutable std::shared_mutex mu_;
  std::map<std::string, HealthStatus> statuses_;

  base::StopSignal stopCh_;
  base::StopSignal done_;
  std::thread loop_;

  // The one thread that runs Refresh rounds, started by the first Refresh.
  std::mutex roundMu_;
  std::condition_variable roundWanted_;
  bool roundPending_ = false;
  bool closing_ = false;
  std::thread refresher_;
};

// A checker over the router's provider configuration.
[[nodiscard]] std::shared_ptr<HealthChecker> NewHealthChecker(const Router& router,
                                                              std::chrono::milliseconds interval,
                                                              HealthCheckerOptions options = {});

}  // namespace vlm
