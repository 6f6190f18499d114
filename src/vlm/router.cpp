/*
 * Builds one provider per configuration entry through createProvider, picks the active one, and on
 * reload swaps the whole table under the writer lock. build only turns the entry list into a
 * Table; its callers install the result. Readers copy the active provider, the table's size or the
 * health checker under a shared lock and use those copies after releasing it. ReloadProviders and
 * Close both call each provider's Close outside the lock, and the health checker is reached
 * through a copy taken under the lock.
 */
#include "vlm/router.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "vlm/gemini_provider.h"
#include "vlm/health_checker.h"
#include "vlm/ollama_provider.h"
#include "vlm/openai_provider.h"

namespace vlm {

base::Result<std::shared_ptr<Provider>> createProvider(const ProviderConfig& cfg,
                                                       const ClientSettings& settings) {
  // The type is lower-cased byte by byte, so "Gemini" and "GEMINI" both build a Gemini provider;
  // the error still quotes the type as configured.
  std::string type = cfg.Type;
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (type == "gemini") return NewGeminiProvider(cfg, settings);
  if (type == "ollama") return NewOllamaProvider(cfg, settings);
  if (type == "openai") return NewOpenAIProvider(cfg, settings);
  return base::Fail(base::Errorf("unknown provider type: {}", cfg.Type));
}

Router::Router(std::shared_ptr<VLMConfig> config, ClientSettings settings)
    : config_(std::move(config)), settings_(std::move(settings)) {
  table_ = build(config_->ListProviders(), true);
  if (table_.providers.empty())
    base::LogLine("[VLM] Warning: no providers configured — VLM routes will return 503");
}

Router::~Router() = default;

std::shared_ptr<Router> NewRouter(std::shared_ptr<VLMConfig> config, ClientSettings settings) {
  return std::make_shared<Router>(std::move(config), std::move(settings));
}

Router::Table Router::build(const std::vector<ProviderConfig>& entries, bool announce) const {
  Table t;
  std::vector<std::string> order;  // names in list order, for a predictable fallback choice
  for (const auto& pc : entries) {
    auto provider = createProvider(pc, settings_);
    if (!provider) {
      base::Logf("[VLM] Warning: failed to create provider {}: {}", base::Quote(pc.Name),
                 provider.error().Text());
      continue;
    }
    // A later entry with the same name replaces the earlier entry's provider in the map, while
    // order lists the name once per entry.
    t.providers.insert_or_assign(pc.Name, *provider);
    order.push_back(pc.Name);
    if (announce)
      base::Logf("[VLM] Registered provider: {} (type={}, model={})", base::LogValue(pc.Name),
                 base::LogValue(pc.Type), base::LogValue(pc.Model));
    // With several entries marked active, the last one built wins.
    if (pc.Active) {
      t.active = *provider;
      if (announce) base::Logf("[VLM] Active provider: {}", base::LogValue(pc.Name));
    }
  }
  // With no built entry marked active, the first one built in list order is chosen: for entries a
  // and b where a fails to build, b becomes active.
  if (!t.active && !order.empty()) {
    t.active = t.providers.at(order.front());
    if (announce)
      base::Logf("[VLM] Auto-selected active provider: {}", base::LogValue(order.front()));
  }
  return t;
}

void Router::SetHealthChecker(std::shared_ptr<HealthChecker> checker) {
  std::unique_lock lock(mu_);
  healthChecker_ = std::move(checker);
}

std::shared_ptr<HealthChecker> Router::healthChecker() const {
  std::shared_lock lock(mu_);
  return healthChecker_;
}

Router::Overview Router::Snapshot() const {
  std::shared_lock lock(mu_);
  return Overview{
      .active = table_.active, .providerCount = table_.providers.size(), .checker = healthChecker_};
}

std::shared_ptr<Provider> Router::ActiveProvider() const {
  std::shared_lock lock(mu_);
  return table_.active;
}

void Router::ReloadProviders() {
  Table previous;
  std::size_t count = 0;
  {
    // Two reloads never interleave; the configuration's reader lock nests inside this one.
    std::unique_lock lock(mu_);
    // announce is false, so a reload logs only the failures and the final count.
    Table next = build(config_->ListProviders(), false);
    count = next.providers.size();
    // The old table moves into previous, so its providers are closed after the writer lock is
    // released.
    previous = std::exchange(table_, std::move(next));
  }
  // Requests that took an old provider keep it alive until they finish.
  for (auto& [name, provider] : previous.providers) (void)provider->Close();
  base::Logf("[VLM] Providers reloaded: {} active", count);
  // The checker is refreshed only after the new table is in place.
  if (auto checker = healthChecker()) checker->Refresh();
}

void Router::Close() {
  // The checker is stopped before any provider is closed.
  if (auto checker = healthChecker()) checker->Stop();
  std::unordered_map<std::string, std::shared_ptr<Provider>> providers;
  {
    std::shared_lock lock(mu_);
    // The map is copied so that each Close runs without the lock; table_ keeps its entries, so
    // ActiveProvider still returns the closed provider afterwards.
    providers = table_.providers;
  }
  for (auto& [name, provider] : providers) {
    if (auto closed = provider->Close(); !closed)
      base::Logf("[VLM] Error closing provider {}: {}", base::LogValue(name),
                 base::LogValue(closed.error().Text()));
  }
}

}  // namespace vlm
