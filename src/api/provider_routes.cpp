// The provider configuration API: list, add, replace, activate and delete
// entries while the system runs. Each successful change is saved by the
// configuration and followed by a rebuild of the router's providers; a change
// whose save failed changes nothing. Keys are never sent back, nor the
// credentials an endpoint URL may carry.
#include <nlohmann/json.hpp>
#include <string>

#include "api/model_routes.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "http/http.h"
#include "http/mux.h"
#include "http/replies.h"
#include "vlm/config.h"
#include "vlm/redact.h"
#include "vlm/router.h"

namespace api {
namespace {

using detail::writeModelError;
using vlm::ProviderConfig;

constexpr std::string_view kEntryPrefix = "/api/config/providers/";

// One entry as a request body gives it: the first JSON value of the body,
// missing members empty, unknown members ignored, wrong types refused.
base::Result<ProviderConfig> DecodeEntry(std::string_view body) {
  auto doc = base::json::ParseFirst(body);
  if (!doc) return base::Fail(doc.error());
  ProviderConfig pc;
  auto record = base::json::IsRecord(*doc, "ProviderConfig", "", "ProviderConfig");
  if (!record) return base::Fail(record.error());
  if (!*record) return pc;
  constexpr std::string_view kWhere = "ProviderConfig";
  PELKO_RETURN_IF_ERROR(base::json::ReadString(*doc, "name", pc.Name, kWhere));
  PELKO_RETURN_IF_ERROR(base::json::ReadString(*doc, "type", pc.Type, kWhere));
  PELKO_RETURN_IF_ERROR(base::json::ReadString(*doc, "endpoint", pc.Endpoint, kWhere));
  PELKO_RETURN_IF_ERROR(base::json::ReadString(*doc, "api_key", pc.APIKey, kWhere));
  PELKO_RETURN_IF_ERROR(base::json::ReadString(*doc, "model", pc.Model, kWhere));
  PELKO_RETURN_IF_ERROR(base::json::ReadBool(*doc, "active", pc.Active, kWhere));
  return pc;
}

// The entry paths take the name whole, but the multiplexer answers a path that is not
// clean with a redirect: a name with an empty, "." or ".." segment could be created
// and then never be changed or removed.
bool Addressable(std::string_view name) {
  const std::string path = std::string(kEntryPrefix) + std::string(name);
  return http::CleanPath(path) == path;
}

// {"name": ..., "status": ...}: a key-value table, so its members are sorted.
void StatusReply(http::ResponseWriter& w, int status, std::string_view name,
                 std::string_view what) {
  nlohmann::json body;
  body["name"] = std::string(name);
  body["status"] = std::string(what);
  http::JSONReply(w, status, body);
}

void SetHeaders(http::ResponseWriter& w, std::string_view methods) {
  // Access-Control-Allow-Origin is left to the CORS layer in front, which
  // names only this server's own loopback origin.
  http::Headers& h = w.Header();
  h.Set("Content-Type", "application/json");
  h.Set("Access-Control-Allow-Headers", "Content-Type");
  h.Set("Access-Control-Allow-Methods", methods);
}

void handleListProviders(const vlm::Router& router, http::ResponseWriter& w) {
  const std::vector<ProviderConfig> entries = router.Config()->ListProviders();
  nlohmann::ordered_json providers = nlohmann::ordered_json::array();
  for (const auto& pc : entries) {
    nlohmann::ordered_json view;
    view["name"] = pc.Name;
    view["type"] = pc.Type;
    view["endpoint"] = vlm::detail::RedactEndpoint(pc.Endpoint);
    view["model"] = pc.Model;
    view["active"] = pc.Active;
    view["has_key"] = !pc.APIKey.empty();
    providers.push_back(std::move(view));
  }
  nlohmann::ordered_json body;
  body["count"] = entries.size();
  body["providers"] = std::move(providers);
  http::JSONReply(w, 200, body);
}

void handleCreateProvider(vlm::Router& router, const http::Request& r, http::ResponseWriter& w) {
  auto pc = DecodeEntry(r.body);
  if (!pc) {
    writeModelError(w, 400, "invalid JSON: " + pc.error().Text());
    return;
  }
  if (pc->Name.empty() || pc->Type.empty() || pc->Endpoint.empty()) {
    writeModelError(w, 400, "name, type, and endpoint are required");
    return;
  }
  if (!Addressable(pc->Name)) {
    writeModelError(w, 400,
                    "invalid provider name " + base::Quote(pc->Name) +
                        ": it cannot hold empty, \".\" or \"..\" path segments");
    return;
  }
  if (auto checked = vlm::CheckProvider(*pc); !checked) {
    writeModelError(w, 400, checked.error().Text());
    return;
  }
  const std::string name = pc->Name;
  if (auto added = router.Config()->AddProvider(*std::move(pc)); !added) {
    writeModelError(w, 409, added.error().Text());
    return;
  }
  router.ReloadProviders();
  StatusReply(w, 201, name, "created");
}

void handleUpdateProvider(vlm::Router& router, const http::Request& r, http::ResponseWriter& w,
                          std::string_view name) {
  auto pc = DecodeEntry(r.body);
  if (!pc) {
    writeModelError(w, 400, "invalid JSON: " + pc.error().Text());
    return;
  }
  if (auto checked = vlm::CheckProvider(*pc); !checked) {
    writeModelError(w, 400, checked.error().Text());
    return;
  }
  if (auto updated = router.Config()->UpdateProvider(name, *std::move(pc)); !updated) {
    writeModelError(w, 404, updated.error().Text());
    return;
  }
  router.ReloadProviders();
  StatusReply(w, 200, name, "updated");
}

void handleSetActiveProvider(vlm::Router& router, http::ResponseWriter& w, std::string_view name) {
  if (auto activated = router.Config()->SetActive(name); !activated) {
    writeModelError(w, 404, activated.error().Text());
    return;
  }
  router.ReloadProviders();
  StatusReply(w, 200, name, "activated");
}

void handleDeleteProvider(vlm::Router& router, http::ResponseWriter& w, std::string_view name) {
  if (auto deleted = router.Config()->DeleteProvider(name); !deleted) {
    writeModelError(w, 404, deleted.error().Text());
    return;
  }
  router.ReloadProviders();
  StatusReply(w, 200, name, "deleted");
}

void handleConfigProviders(vlm::Router& router, const http::Request& r, http::ResponseWriter& w) {
  SetHeaders(w, "GET, POST, PUT, DELETE, OPTIONS");
  if (r.method == "OPTIONS") {
    w.WriteHeader(204);
  } else if (r.method == "GET") {
    handleListProviders(router, w);
  } else if (r.method == "POST") {
    handleCreateProvider(router, r, w);
  } else {
    writeModelError(w, 405, "method not allowed");
  }
}

void handleConfigProviderByName(vlm::Router& router, const http::Request& r,
                                http::ResponseWriter& w) {
  SetHeaders(w, "GET, POST, PUT, DELETE, PATCH, OPTIONS");
  if (r.method == "OPTIONS") {
    w.WriteHeader(204);
    return;
  }
  const std::string_view path = r.path;
  const std::string_view name =
      path.starts_with(kEntryPrefix) ? path.substr(kEntryPrefix.size()) : std::string_view();
  if (name.empty()) {
    writeModelError(w, 400, "provider name required");
  } else if (r.method == "PUT") {
    handleUpdateProvider(router, r, w, name);
  } else if (r.method == "PATCH") {
    handleSetActiveProvider(router, w, name);
  } else if (r.method == "DELETE") {
    handleDeleteProvider(router, w, name);
  } else {
    writeModelError(w, 405, "method not allowed");
  }
}

}  // namespace

namespace detail {

void registerProviderRoutes(http::ServeMux& mux, vlm::Router& router) {
  mux.Handle("/api/config/providers", [&router](const http::Request& r, http::ResponseWriter& w) {
    handleConfigProviders(router, r, w);
  });
  mux.Handle("/api/config/providers/", [&router](const http::Request& r, http::ResponseWriter& w) {
    handleConfigProviderByName(router, r, w);
  });
}

}  // namespace detail
}  // namespace api
