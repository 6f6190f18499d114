#pragma once
// vlm::Router: the live providers built from the provider configuration, one
// per entry, with one of them active. Every model request from outside goes
// through it: the OpenAI-compatible chat endpoint (forwarded to the active
// provider whatever model it names), the model health route, and the provider
// configuration API, after whose changes it rebuilds its providers. Built once
// at start-up and shared by the API server, the start-up code and the shutdown
// sequence. Thread-safe: a reader-writer lock guards the table and the active
// provider; readers hold it only to copy references, never while a provider
// is called, and a request keeps the provider it took across a rebuild.
//
//   auto router = vlm::NewRouter(config);
//   router->RegisterRoutes(mux);            // the router must outlive the serving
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

namespace http {
class ServeMux;
struct Request;
class ResponseWriter;
}  // namespace http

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
  // "/v1/chat/completions", "/api/vlm/health", "/api/config/providers" and the
  // entry paths below it. The handlers refer to this router.
  void RegisterRoutes(http::ServeMux& mux);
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

  // Chat and health routes.
  void handleChatCompletions(const http::Request& r, http::ResponseWriter& w);
  void handleNonStreamResponse(const http::Request& r, http::ResponseWriter& w,
                               const Provider& provider, ChatRequest req);
  void handleStreamResponse(const http::Request& r, http::ResponseWriter& w,
                            const Provider& provider, ChatRequest req);
  void handleHealth(const http::Request& r, http::ResponseWriter& w);

  // Configuration routes.
  void handleConfigProviders(const http::Request& r, http::ResponseWriter& w);
  void handleConfigProviderByName(const http::Request& r, http::ResponseWriter& w);
  void handleListProviders(http::ResponseWriter& w);
  void handleCreateProvider(const http::Request& r, http::ResponseWriter& w);
  void handleUpdateProvider(const http::Request& r, http::ResponseWriter& w, std::string_view name);
  void handleSetActiveProvider(http::ResponseWriter& w, std::string_view name);
  void handleDeleteProvider(http::ResponseWriter& w, std::string_view name);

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

namespace detail {
// The plain-text error reply of the model routes: {"error": text} and a newline,
// the text escaped as a JSON string.
void writeError(http::ResponseWriter& w, int status, std::string_view text);
}  // namespace detail

}  // namespace vlm
