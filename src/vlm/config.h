#pragma once
// vlm::VLMConfig: the list of configured model backends, one of them marked
// active, loaded once from vlm-config.json or the environment and then changed
// by the configuration API; every change is saved at once to the file it came
// from (two-blank indentation, mode 0600). Shared by the router, the health
// checker and the configuration API; thread-safe (a reader-writer lock guards
// the list and is held while a change is saved).
//
//   auto cfg = vlm::LoadConfigFromFile("vlm-config.json");
//   if (!cfg) cfg = vlm::LoadConfigFromEnv();
//   for (const auto& p : (*cfg)->ListProviders()) ...

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vlm {

// The public Gemini API: the provider built from GEMINI_API_KEY talks to it.
inline constexpr std::string_view kGeminiAPIBase =
    "https://generativelanguage.googleapis.com/v1beta";

struct ProviderConfig {
  std::string Name{};      // unique, compared byte for byte
  std::string Type{};      // "openai", "gemini" or "ollama", in any letter case
  std::string Endpoint{};  // base URL of the service
  std::string APIKey{};    // empty when none
  std::string Model{};     // used when a request names none
  bool Active = false;
};

class VLMConfig {
 public:
  // Changes are saved to `filePath`; an empty path keeps them in memory only.
  explicit VLMConfig(std::vector<ProviderConfig> providers = {}, std::string filePath = {});
  VLMConfig(const VLMConfig&) = delete;
  VLMConfig& operator=(const VLMConfig&) = delete;

  // A copy of the list, in order.
  [[nodiscard]] std::vector<ProviderConfig> ListProviders() const;
  const std::string& FilePath() const { return filePath_; }

  // The four changes. Each is saved first and made only once saved: a failed save
  // is returned and leaves the list as it was.
  [[nodiscard]] base::Result<void> AddProvider(ProviderConfig pc);
  [[nodiscard]] base::Result<void> UpdateProvider(std::string_view name, ProviderConfig updated);
  [[nodiscard]] base::Result<void> DeleteProvider(std::string_view name);
  [[nodiscard]] base::Result<void> SetActive(std::string_view name);

  // The file's text: {"providers": [...]} with two-blank indentation, no final newline.
  [[nodiscard]] static std::string Encode(const std::vector<ProviderConfig>& providers);

 private:
  // Saves `next` and, once saved, makes it the list and logs `change`.
  base::Result<void> commitLocked(std::vector<ProviderConfig> next, const std::string& change);

  mutable std::shared_mutex mu_;
  std::vector<ProviderConfig> providers_;
  const std::string filePath_;
};

// Refuses an entry whose key or endpoint holds a control character (a line break
// would add header lines to every upstream request).
[[nodiscard]] base::Result<void> CheckProvider(const ProviderConfig& pc);

// Reads and decodes the file, which must be a regular file whose every entry passes
// CheckProvider; the configuration saves back to `path`. A save never replaces a file
// that does not load without moving it aside first (the log line names the copy), and
// never replaces anything but a regular file.
[[nodiscard]] base::Result<std::shared_ptr<VLMConfig>> LoadConfigFromFile(const std::string& path);

// Builds the list from VLM_API_BASE, VLM_API_KEY, VLM_MODEL, GEMINI_API_KEY,
// GEMINI_MODEL, OLLAMA_ENDPOINT and OLLAMA_MODEL (a set but empty variable is
// unset); changes are saved to VLM_CONFIG_PATH or "vlm-config.json". Never fails.
[[nodiscard]] std::shared_ptr<VLMConfig> LoadConfigFromEnv();

}  // namespace vlm
