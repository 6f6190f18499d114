#include "vlm/health_checker.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "base/ticker.h"
#include "vlm/escape.h"
#include "vlm/openai_provider.h"
#include "vlm/router.h"

namespace vlm {
namespace {

constexpr std::string_view kPending = "pending first check";
constexpr std::size_t kProbeBodyBytes = 64 << 10;

HealthStatus Pending(const ProviderConfig& pc) {
  return HealthStatus{.Name = pc.Name,
                      .Type = pc.Type,
                      .Model = pc.Model,
                      .Active = pc.Active,
                      .Error = std::string(kPending)};
}

std::map<std::string, HealthStatus> PendingTable(const std::vector<ProviderConfig>& list) {
  std::map<std::string, HealthStatus> out;
  for (const auto& pc : list) out.insert_or_assign(pc.Name, Pending(pc));
  return out;
}

// The local time now as RFC 3339 to the second: "Z" for UTC, else "+hh:mm".
std::string LocalRFC3339() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(text) + "Z";
  const long minutes = std::labs(offset) / 60;
  return fmt::format("{}{}{:02}:{:02}", text, offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

base::HttpClient ProbeClient(const std::vector<ProviderConfig>& list,
                             const HealthCheckerOptions& options) {
  base::HttpClientOptions o;
  o.timeout = options.clientTimeout;
  // Decided once: a local service must be reached directly, and one client serves all probes.
  o.direct = std::any_of(list.begin(), list.end(),
                         [](const ProviderConfig& pc) { return isLocalEndpoint(pc.Endpoint); });
  o.proxyEnvironment = options.proxyEnvironment;
  o.maxBodyBytes = kProbeBodyBytes;  // a probe reads no body: nothing of it needs inflating
  return base::HttpClient(std::move(o));
}

}  // namespace

nlohmann::ordered_json ToJSON(const HealthStatus& s) {
  nlohmann::ordered_json j;
  j["name"] = s.Name;
  j["type"] = s.Type;
  j["model"] = s.Model;
  j["active"] = s.Active;
  j["healthy"] = s.Healthy;
  j["latency_ms"] = s.LatencyMs;
  j["last_check"] = s.LastCheck;
  if (!s.Error.empty()) j["error"] = s.Error;
  return j;
}

std::string buildProbeURL(const ProviderConfig& pc) {
  if (pc.Type == "gemini") return pc.Endpoint + "/models?key=" + detail::EscapeComponent(pc.APIKey);
  if (pc.Type == "ollama") {
    std::string_view base = pc.Endpoint;
    if (base.ends_with("/v1")) base.remove_suffix(3);
    return std::string(base) + "/api/tags";
  }
  if (pc.Type == "openai") return pc.Endpoint + "/models";
  return pc.Endpoint;
}

HealthChecker::HealthChecker(std::shared_ptr<const VLMConfig> config,
                             std::chrono::milliseconds interval, HealthCheckerOptions options)
    : config_(std::move(config)),
      interval_(interval),
      probeTimeout_(options.probeTimeout),
      maxProbes_(std::max<std::size_t>(1, options.maxProbes)),
      client_(ProbeClient(config_->ListProviders(), options)),
      startThread_(std::move(options.startThread)),
      lifetime_(base::Context::Background().WithCancel()),
      statuses_(PendingTable(config_->ListProviders())) {}

HealthChecker::~HealthChecker() {
  Stop();
  lifetime_.Cancel();
  {
    std::lock_guard lock(roundMu_);
    closing_ = true;
  }
  roundWanted_.notify_all();
  if (refresher_.joinable()) refresher_.join();
}

std::shared_ptr<HealthChecker> NewHealthChecker(const Router& router,
                                                std::chrono::milliseconds interval,
                                                HealthCheckerOptions options) {
  return std::make_shared<HealthChecker>(router.Config(), interval, std::move(options));
}

void HealthChecker::Start() {
  base::Logf("[VLM Health] Starting health checker (interval={})", base::FormatDuration(interval_));
  checkAll();
  auto loop = startThread_([this] {
    base::Ticker ticker(interval_);
    while (ticker.Wait(stopCh_)) checkAll();
    base::LogLine("[VLM Health] Health checker stopped");
    done_.Raise();
  });
  if (!loop) {
    base::Logf("[VLM Health] Periodic checks not started: {}", loop.error().Text());
    return;
  }
  loop_ = *std::move(loop);
}

void HealthChecker::Stop() {
  stopCh_.Raise();
  // Probes still waiting on silent services give up now: a round of them can last two
  // deadlines, far longer than a shutdown may take.
  lifetime_.Cancel();
  if (loop_.joinable()) loop_.join();
}

std::vector<HealthStatus> HealthChecker::Statuses() const {
  std::shared_lock lock(mu_);
  std::vector<HealthStatus> out;
  out.reserve(statuses_.size());
  for (const auto& [name, s] : statuses_) out.push_back(s);
  return out;
}

void HealthChecker::Refresh() {
  {
    std::unique_lock lock(mu_);
    std::map<std::string, HealthStatus> next;
    for (const auto& pc : config_->ListProviders()) {
      auto it = statuses_.find(pc.Name);
      if (it == statuses_.end()) {
        next.insert_or_assign(pc.Name, Pending(pc));
        continue;
      }
      HealthStatus s = it->second;
      s.Type = pc.Type;
      s.Model = pc.Model;
      s.Active = pc.Active;
      next.insert_or_assign(pc.Name, std::move(s));
    }
    statuses_ = std::move(next);
  }
  std::lock_guard lock(roundMu_);
  if (closing_) return;
  roundPending_ = true;  // a round running now is stale: the refresher runs one more
  if (refresher_.joinable()) {
    roundWanted_.notify_one();
    return;
  }
  auto refresher = startThread_([this] { runRefreshRounds(); });
  if (!refresher) {
    base::Logf("[VLM Health] Refresh probes not started: {}", refresher.error().Text());
    return;  // the next Refresh tries again
  }
  refresher_ = *std::move(refresher);
}

void HealthChecker::runRefreshRounds() {
  std::unique_lock lock(roundMu_);
  for (;;) {
    roundWanted_.wait(lock, [&] { return closing_ || roundPending_; });
    if (closing_) return;
    roundPending_ = false;
    lock.unlock();
    checkAll();
    lock.lock();
  }
}

void HealthChecker::checkAll() {
  const std::vector<ProviderConfig> list = config_->ListProviders();
  // A bounded number of probes at a time, each holding a connection for at most its own
  // deadline. A probe not begun within one deadline of the cycle's start fails at once, as
  // its deadline would have it fail, so that a cycle ends within two deadlines however many
  // services never answer.
  const base::Context cycle = lifetime_.WithTimeout(probeTimeout_);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < list.size();)
      checkOne(list[i], cycle.Done() ? cycle : lifetime_.WithTimeout(probeTimeout_));
  };
  std::vector<std::thread> probes;
  const std::size_t workers = std::min(list.size(), maxProbes_);
  probes.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    auto probe = startThread_(work);
    if (!probe) {
      if (w > 0) break;  // the workers already running take the rest
      // The statuses keep their last results until a later round.
      for (const auto& pc : list)
        base::Logf("[VLM Health] {}: probe not started: {}", pc.Name, probe.error().Text());
      return;
    }
    probes.push_back(*std::move(probe));
  }
  for (auto& t : probes) t.join();
}

void HealthChecker::checkOne(const ProviderConfig& pc, const base::Context& deadline) {
  const auto start = std::chrono::steady_clock::now();
  bool healthy = false;
  std::string error;
  // Error texts quote the URL without its query, so the Gemini key never shows.
  auto request = base::HttpRequest::New("GET", buildProbeURL(pc));
  if (!request) {
    error = "build request: " + request.error().Text();
  } else {
    if (!pc.APIKey.empty()) request->SetHeader("Authorization", "Bearer " + pc.APIKey);
    auto response = client_.Do(deadline, *std::move(request));
    if (!response) {
      error = "connection failed: " + response.error().Text();
    } else {
      const int status = (*response)->StatusCode();
      (*response)->Close();
      // Any answer below 500 proves the service is there; keys and models are not checked.
      if (status >= 500) {
        error = fmt::format("server error: HTTP {}", status);
      } else {
        healthy = true;
      }
    }
  }
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  if (lifetime_.Done()) return;  // the checker is going away
  {
    std::unique_lock lock(mu_);
    if (auto it = statuses_.find(pc.Name); it != statuses_.end()) {
      HealthStatus& s = it->second;
      s.Healthy = healthy;
      s.LatencyMs = latency;
      s.LastCheck = LocalRFC3339();
      s.Error = error;
      s.Active = pc.Active;
    }
  }
  if (!healthy)
    base::Logf("[VLM Health] {}: unhealthy ({}) latency={}ms", base::LogValue(pc.Name),
               base::LogValue(error), latency);
}

}  // namespace vlm
