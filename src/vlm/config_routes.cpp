// The provider configuration API: list, add, replace, activate and delete
// entries while the system runs. Each successful change is saved by the
// configuration and followed by a rebuild of the router's providers; a change
// whose save failed changes nothing. Keys are never sent back, nor the
// credentials an endpoint URL may carry.
#include <nlohmann/json.hpp>
#include <string>

#include "base/json_fields.h"
#include "base/text.h"
#include "http/http.h"
#include "http/mux.h"
#include "http/replies.h"
#include "vlm/redact.h"
#include "vlm/router.h"

namespace vlm {
namespace {

using detail::writeError;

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

}  // namespace

void Router::handleConfigProviders(const http::Request& r, http::ResponseWriter& w) {
  SetHeaders(w, "GET, POST, PUT, DELETE, OPTIONS");
  if (r.method == "OPTIONS") {
    w.WriteHeader(204);
  } else if (r.method == "GET") {
    handleListProviders(w);
  } else if (r.method == "POST") {
    handleCreateProvider(r, w);
  } else {
    writeError(w, 405, "method not allowed");
  }
}

void Router::handleConfigProviderByName(const http::Request& r, http::ResponseWriter& w) {
  SetHeaders(w, "GET, POST, PUT, DELETE, PATCH, OPTIONS");
  if (r.method == "OPTIONS") {
    w.WriteHeader(204);
    return;
  }
  const std::string_view path = r.path;
  const std::string_view name =
      path.starts_with(kEntryPrefix) ? path.substr(kEntryPrefix.size()) : std::string_view();
  if (name.empty()) {
    writeError(w, 400, "provider name required");
  } else if (r.method == "PUT") {
    handleUpdateProvider(r, w, name);
  } else if (r.method == "PATCH") {
    handleSetActiveProvider(w, name);
  } else if (r.method == "DELETE") {
    handleDeleteProvider(w, name);
  } else {
    writeError(w, 405, "method not allowed");
  }
}

void Router::handleListProviders(http::ResponseWriter& w) {
  const std::vector<ProviderConfig> entries = config_->ListProviders();
  nlohmann::ordered_json providers = nlohmann::ordered_json::array();
  for (const auto& pc : entries) {
    nlohmann::ordered_json view;
    view["name"] = pc.Name;
    view["type"] = pc.Type;
    view["endpoint"] = detail::RedactEndpoint(pc.Endpoint);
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

void Router::handleCreateProvider(const http::Request& r, http::ResponseWriter& w) {
  auto pc = DecodeEntry(r.body);
  if (!pc) {
    writeError(w, 400, "invalid JSON: " + pc.error().Text());
    return;
  }
  if (pc->Name.empty() || pc->Type.empty() || pc->Endpoint.empty()) {
    writeError(w, 400, "name, type, and endpoint are required");
    return;
  }
  if (!Addressable(pc->Name)) {
    writeError(w, 400,
               "invalid provider name " + base::Quote(pc->Name) +
                   ": it cannot hold empty, \".\" or \"..\" path segments");
    return;
  }
  if (auto checked = CheckProvider(*pc); !checked) {
    writeError(w, 400, checked.error().Text());
    return;
  }
  const std::string name = pc->Name;
  if (auto added = config_->AddProvider(*std::move(pc)); !added) {
    writeError(w, 409, added.error().Text());
    return;
  }
  ReloadProviders();
  StatusReply(w, 201, name, "created");
}

void Router::handleUpdateProvider(const http::Request& r, http::ResponseWriter& w,
                                  std::string_view name) {
  auto pc = DecodeEntry(r.body);
  if (!pc) {
    writeError(w, 400, "invalid JSON: " + pc.error().Text());
    return;
  }
  if (auto checked = CheckProvider(*pc); !checked) {
    writeError(w, 400, checked.error().Text());
    return;
  }
  if (auto updated = config_->UpdateProvider(name, *std::move(pc)); !updated) {
    writeError(w, 404, updated.error().Text());
    return;
  }
  ReloadProviders();
  StatusReply(w, 200, name, "updated");
}

void Router::handleSetActiveProvider(http::ResponseWriter& w, std::string_view name) {
  if (auto activated = config_->SetActive(name); !activated) {
    writeError(w, 404, activated.error().Text());
    return;
  }
  ReloadProviders();
  StatusReply(w, 200, name, "activated");
}

void Router::handleDeleteProvider(http::ResponseWriter& w, std::string_view name) {
  if (auto deleted = config_->DeleteProvider(name); !deleted) {
    writeError(w, 404, deleted.error().Text());
    return;
  }
  ReloadProviders();
  StatusReply(w, 200, name, "deleted");
}

}  // namespace vlm
