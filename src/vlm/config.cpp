#include "vlm/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace vlm {
namespace {

using Json = nlohmann::ordered_json;

std::string Getenv(const char* name, std::string_view fallback = {}) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

base::Error PathError(std::string_view op, std::string_view path, int err) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(err));
}

base::Result<std::string> ReadFile(const std::string& path) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(PathError("open", path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// Creates `dir` and its missing parents with mode 0755.
base::Result<void> MakeDirs(const std::string& dir) {
  if (dir.empty()) return base::Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(PathError("mkdir", dir, ENOTDIR));
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0)
    PELKO_RETURN_IF_ERROR(MakeDirs(dir.substr(0, slash)));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return base::Fail(PathError("mkdir", dir, errno));
  return base::Ok();
}

base::Result<std::vector<ProviderConfig>> DecodeProviders(const Json& doc) {
  std::vector<ProviderConfig> out;
  auto record = base::json::IsRecord(doc, "VLMConfig", "", "VLMConfig");
  if (!record) return base::Fail(record.error());
  if (!*record) return out;
  const Json* list = base::json::Member(doc, "providers");
  if (!list) return out;
  if (!list->is_array())
    return base::Fail(base::json::Mismatch(*list, "VLMConfig", "providers", "[]ProviderConfig"));
  for (const auto& item : *list) {
    ProviderConfig pc;
    auto rec = base::json::IsRecord(item, "VLMConfig.providers", "", "ProviderConfig");
    if (!rec) return base::Fail(rec.error());
    if (*rec) {
      constexpr std::string_view kWhere = "VLMConfig.providers";
      PELKO_RETURN_IF_ERROR(base::json::ReadString(item, "name", pc.Name, kWhere));
      PELKO_RETURN_IF_ERROR(base::json::ReadString(item, "type", pc.Type, kWhere));
      PELKO_RETURN_IF_ERROR(base::json::ReadString(item, "endpoint", pc.Endpoint, kWhere));
      PELKO_RETURN_IF_ERROR(base::json::ReadString(item, "api_key", pc.APIKey, kWhere));
      PELKO_RETURN_IF_ERROR(base::json::ReadString(item, "model", pc.Model, kWhere));
      PELKO_RETURN_IF_ERROR(base::json::ReadBool(item, "active", pc.Active, kWhere));
    }
    out.push_back(std::move(pc));
  }
  return out;
}

std::string Str(const std::string& s) { return base::json::Dump(Json(s)); }

}  // namespace

VLMConfig::VLMConfig(std::vector<ProviderConfig> providers, std::string filePath)
    : providers_(std::move(providers)), filePath_(std::move(filePath)) {}

std::vector<ProviderConfig> VLMConfig::ListProviders() const {
  std::shared_lock lock(mu_);
  return providers_;
}

std::string VLMConfig::Encode(const std::vector<ProviderConfig>& providers) {
  if (providers.empty()) return "{\n  \"providers\": []\n}";
  std::string out = "{\n  \"providers\": [\n";
  for (size_t i = 0; i < providers.size(); ++i) {
    const auto& p = providers[i];
    out += "    {\n";
    out += "      \"name\": " + Str(p.Name) + ",\n";
    out += "      \"type\": " + Str(p.Type) + ",\n";
    out += "      \"endpoint\": " + Str(p.Endpoint) + ",\n";
    out += "      \"api_key\": " + Str(p.APIKey) + ",\n";
    out += "      \"model\": " + Str(p.Model) + ",\n";
    out += std::string("      \"active\": ") + (p.Active ? "true" : "false") + "\n";
    out += i + 1 < providers.size() ? "    },\n" : "    }\n";
  }
  out += "  ]\n}";
  return out;
}

base::Result<void> VLMConfig::saveLocked() const {
  if (filePath_.empty()) return base::Ok();
  size_t slash = filePath_.find_last_of('/');
  if (slash != std::string::npos) {
    auto dir = MakeDirs(filePath_.substr(0, slash));
    if (!dir) return base::Fail(base::Wrap("creating config directory: ", dir.error()));
  }
  // Replaced whole or not at all: a failed save leaves the last good file for the next start.
  auto written = base::WriteFileAtomic(filePath_, Encode(providers_));
  if (!written) return base::Fail(base::Wrap("writing config file: ", written.error()));
  base::Logf("[VLM Config] Saved to {} ({} providers)", filePath_, providers_.size());
  return base::Ok();
}

base::Result<void> VLMConfig::AddProvider(ProviderConfig pc) {
  std::unique_lock lock(mu_);
  for (const auto& p : providers_)
    if (p.Name == pc.Name)
      return base::Fail(base::Errorf("provider {} already exists", base::Quote(pc.Name)));
  if (pc.Active || providers_.empty()) {
    pc.Active = true;
    for (auto& p : providers_) p.Active = false;
  }
  base::Logf("[VLM Config] Added provider: {} (type={})", base::LogValue(pc.Name),
             base::LogValue(pc.Type));
  providers_.push_back(std::move(pc));
  return saveLocked();
}

base::Result<void> VLMConfig::UpdateProvider(std::string_view name, ProviderConfig updated) {
  std::unique_lock lock(mu_);
  auto it = std::find_if(providers_.begin(), providers_.end(),
                         [&](const ProviderConfig& p) { return p.Name == name; });
  if (it == providers_.end())
    return base::Fail(base::Errorf("provider {} not found", base::Quote(name)));
  if (updated.Active)
    for (auto& p : providers_) p.Active = false;
  updated.Name = std::string(name);
  *it = std::move(updated);
  base::Logf("[VLM Config] Updated provider: {}", base::LogValue(name));
  return saveLocked();
}

base::Result<void> VLMConfig::DeleteProvider(std::string_view name) {
  std::unique_lock lock(mu_);
  auto it = std::find_if(providers_.begin(), providers_.end(),
                         [&](const ProviderConfig& p) { return p.Name == name; });
  if (it == providers_.end())
    return base::Fail(base::Errorf("provider {} not found", base::Quote(name)));
  bool wasActive = it->Active;
  providers_.erase(it);
  if (wasActive && !providers_.empty()) providers_.front().Active = true;
  base::Logf("[VLM Config] Deleted provider: {}", base::LogValue(name));
  return saveLocked();
}

base::Result<void> VLMConfig::SetActive(std::string_view name) {
  std::unique_lock lock(mu_);
  bool found = std::any_of(providers_.begin(), providers_.end(),
                           [&](const ProviderConfig& p) { return p.Name == name; });
  if (!found) return base::Fail(base::Errorf("provider {} not found", base::Quote(name)));
  for (auto& p : providers_) p.Active = p.Name == name;
  base::Logf("[VLM Config] Set active provider: {}", base::LogValue(name));
  return saveLocked();
}

base::Result<std::shared_ptr<VLMConfig>> LoadConfigFromFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return base::Fail(base::Wrap("reading VLM config file: ", text.error()));
  auto doc = base::json::Parse(*text);
  if (!doc) return base::Fail(base::Wrap("parsing VLM config file: ", doc.error()));
  auto providers = DecodeProviders(*doc);
  if (!providers) return base::Fail(base::Wrap("parsing VLM config file: ", providers.error()));
  return std::make_shared<VLMConfig>(*std::move(providers), path);
}

std::shared_ptr<VLMConfig> LoadConfigFromEnv() {
  std::vector<ProviderConfig> list;
  if (std::string base = Getenv("VLM_API_BASE"); !base.empty()) {
    list.push_back({.Name = "default",
                    .Type = "openai",
                    .Endpoint = base,
                    .APIKey = Getenv("VLM_API_KEY"),
                    .Model = Getenv("VLM_MODEL"),
                    .Active = true});
    base::Logf("[VLM] Loaded default provider from env: endpoint={} model={}", base,
               list.back().Model);
  }
  if (std::string key = Getenv("GEMINI_API_KEY"); !key.empty()) {
    bool active = list.empty();
    list.push_back({.Name = "gemini",
                    .Type = "gemini",
                    .Endpoint = std::string(kGeminiAPIBase),
                    .APIKey = key,
                    .Model = Getenv("GEMINI_MODEL", "gemini-2.0-flash-exp"),
                    .Active = active});
    base::Logf("[VLM] Loaded Gemini provider from env: model={} active={}", list.back().Model,
               active);
  }
  if (std::string model = Getenv("OLLAMA_MODEL"); !model.empty() && list.empty()) {
    list.push_back({.Name = "ollama-local",
                    .Type = "ollama",
                    .Endpoint = Getenv("OLLAMA_ENDPOINT", "http://localhost:11434"),
                    .APIKey = "",
                    .Model = model,
                    .Active = true});
    base::Logf("[VLM] Loaded Ollama provider from env: endpoint={} model={}", list.back().Endpoint,
               model);
  }
  return std::make_shared<VLMConfig>(std::move(list), Getenv("VLM_CONFIG_PATH", "vlm-config.json"));
}

}  // namespace vlm
