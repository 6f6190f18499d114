#pragma once
// vlm::Router: the live providers built from the provider configuration, one
// per entry, with one of them active. Every model request from outside goes
// through it: the API's model routes forward chat requests to the active provider
// whatever model they name, show its health, and rebuild the providers after each
// change of the configuration. Built once at start-up and shared by the API server,
// the start-up code and the shutdown sequence. Thread-safe: a reader-writer lock
// guards the table and the active provider; readers hold it only to copy references,
// never while a provider is called, and a request keeps the provider it took across
// a rebuild.
//
//   auto router = vlm::NewRouter(config);
//   if (auto p = router->ActiveProvider()) monitor = ...;
//   router->Close();

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "vlm/config.h"
#include "vlm/provider.h"

namespace vlm {

class HealthChecker;

// The provider for one entry, by its type in any letter case ("openai",
// "gemini", "ollama"); another type is "unknown provider type: <type as configured>".
[[nodiscard]] base::Result<std::shared_ptr<Provider>> createProvider(
    const ProviderConfig& cfg, const ClientSettings& settings = {});

class Router {
 public:
  // Builds a provider for every entry it can (see NewRouter); `settings` go to every provider.
  explicit Router(std::shared_ptr<VLMConfig> config, ClientSettings settings = {});
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Attached once, at start-up, when providers are configured.
  void SetHealthChecker(std::shared_ptr<HealthChecker> checker);
  // The active provider; null when none could be built.
  [[nodiscard]] std::shared_ptr<Provider> ActiveProvider() const;
  // What the model health route shows, read at one moment.
  struct Overview {
    std::shared_ptr<Provider> active;  // null when none could be built
    std::size_t providerCount = 0;
    std::shared_ptr<HealthChecker> checker;  // null until one is attached
  };
  [[nodiscard]] Overview Snapshot() const;
  // Rebuilds the providers from the configuration; never fails.
  void ReloadProviders();
  // Stops the health checker and closes every provider.
  void Close();

  [[nodiscard]] const std::shared_ptr<VLMConfig>& Config() const { return config_; }

 private:
  struct Table {
    std::unordered_map<std::string, std::shared_ptr<Provider>> providers;
    std::shared_ptr<Provider> active;
  };
  // The providers of `entries`; `announce` logs each one registered and the active choice.
  Table build(const std::vector<ProviderConfig>& entries, bool announce) const;
  std::shared_ptr<HealthChecker> healthChecker() const;

  const std::shared_ptr<VLMConfig> config_;
  const ClientSettings settings_;

  mutable std::shared_mutex mu_;
  Table table_;
  std::shared_ptr<HealthChecker> healthChecker_;
};

// The router over `config`. Building never fails: entries whose provider cannot
// be built are skipped with a warning, and with none at all the model routes answer 503.
[[nodiscard]] std::shared_ptr<Router> NewRouter(std::shared_ptr<VLMConfig> config,
                                                ClientSettings settings = {});

}  // namespace vlm
