#include "server/init_vlm.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "base/log.h"
#include "vlm/config.h"
#include "vlm/health_checker.h"

namespace server {
namespace {

constexpr std::chrono::seconds kHealthInterval{30};
constexpr const char* kPersistedConfig = "vlm-config.json";

}  // namespace

std::shared_ptr<vlm::Router> initVLM(const std::string& configPath) {
  std::shared_ptr<vlm::VLMConfig> config;
  if (!configPath.empty()) {
    auto loaded = vlm::LoadConfigFromFile(configPath);
    if (loaded) {
      config = *std::move(loaded);
    } else {
      base::Logf("Warning: failed to load VLM config from {}: {} (falling back)", configPath,
                 loaded.error().Text());
    }
  }
  if (!config) {
    // A file that loads ends the search, even when it lists no provider.
    if (auto persisted = vlm::LoadConfigFromFile(kPersistedConfig)) {
      config = *std::move(persisted);
      base::Logf("[VLM] Loaded persisted config from {} ({} providers)", kPersistedConfig,
                 config->ListProviders().size());
    } else {
      // Only an absent file goes unmentioned: one that is there holds what its author
      // wrote, and the first change would otherwise seem to throw it away.
      struct stat st {};
      if (::lstat(kPersistedConfig, &st) == 0 || errno != ENOENT)
        base::Logf("Warning: failed to load VLM config from {}: {} (falling back)",
                   kPersistedConfig, persisted.error().Text());
      config = vlm::LoadConfigFromEnv();
    }
  }

  auto router = vlm::NewRouter(config);
  if (!config->ListProviders().empty()) {
    auto checker = vlm::NewHealthChecker(*router, kHealthInterval);
    router->SetHealthChecker(checker);
    checker->Start();
  }
  return router;
}

}  // namespace server
