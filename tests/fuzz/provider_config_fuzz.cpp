// The provider file as it is loaded at start-up, and the bodies of the provider
// configuration API as its routes read them. The first byte chooses: the file, or one
// of the routes with the rest as its body. Providers are built, never contacted: the
// router has no health checker here.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "api/model_routes.h"
#include "http/mux.h"
#include "http/response_recorder.h"
#include "quiet_log.h"
#include "vlm/config.h"
#include "vlm/router.h"

namespace {

struct Route {
  const char* method;
  const char* target;
};
constexpr Route kRoutes[] = {
    {"POST", "/api/config/providers"},    {"PUT", "/api/config/providers/a"},
    {"PATCH", "/api/config/providers/a"}, {"DELETE", "/api/config/providers/a"},
    {"GET", "/api/config/providers"},
};

const std::string& FilePath() {
  static const std::string path = (std::filesystem::temp_directory_path() /
                                   ("pelko-fuzz-config-" + std::to_string(getpid()) + ".json"))
                                      .string();
  return path;
}

void LoadFile(std::string_view text) {
  std::ofstream(FilePath(), std::ios::binary | std::ios::trunc).write(text.data(), text.size());
  auto config = vlm::LoadConfigFromFile(FilePath());
  if (!config) return;
  (void)vlm::VLMConfig::Encode((*config)->ListProviders());
  (void)vlm::NewRouter(*config);
}

void Serve(const Route& route, std::string_view body) {
  auto config = std::make_shared<vlm::VLMConfig>(std::vector<vlm::ProviderConfig>{
      {.Name = "a", .Type = "openai", .Endpoint = "http://127.0.0.1:9/v1", .Active = true}});
  auto router = vlm::NewRouter(config);
  http::ServeMux mux;
  api::registerModelRoutes(mux, *router);
  http::Request r;
  r.method = route.method;
  r.target = route.target;
  r.path = route.target;
  r.host = "127.0.0.1:8090";
  r.headers.Add("Host", r.host);
  r.headers.Add("Content-Type", "application/json");
  r.body = std::string(body);
  http::ResponseRecorder w;
  mux.AsHandler()(r, w);
  (void)vlm::VLMConfig::Encode(config->ListProviders());
  router->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::QuietLog();
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t choice = data[0] % (std::size(kRoutes) + 1);
  if (choice == std::size(kRoutes)) {
    LoadFile(rest);
  } else {
    Serve(kRoutes[choice], rest);
  }
  return 0;
}
