/*
 * Keeps the list of model providers, loaded from a JSON file or from environment variables, behind
 * a reader-writer lock. Every change builds a full copy named `next` under the exclusive lock and
 * passes it to commitLocked. commitLocked creates the file's directory, moves aside a file that
 * does not load, writes Encode's text with WriteFileAtomic, and only then swaps the copy in.
 * Readers take the shared lock and get a copy, so they never see a half-made change.
 */
#include "vlm/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "vlm/redact.h"

namespace vlm {
namespace {

using Json = nlohmann::ordered_json;

// A variable that is set to the empty string counts as unset, so `fallback` is returned for it as
// well.
std::string Getenv(const char* name, std::string_view fallback = {}) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

base::Error NotRegular(std::string_view path) {
  return base::Errorf("{} is not a regular file", path);
}

// Only a regular file is read: a FIFO or a device could block start-up or never end.
// The check is made again on the open descriptor, which cannot block, in case the
// path changed in between.
base::Result<std::string> ReadFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::PathError("open", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(NotRegular(path));
  // O_NONBLOCK keeps the open from hanging if a FIFO took the path's place after the stat above.
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return base::Fail(base::PathError("open", path, errno));
  if (::fstat(fd.Get(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(NotRegular(path));
  std::string data;
  char buf[65536];
  for (;;) {
    // Reads in 64 KiB blocks until read returns 0. A read interrupted by a signal is retried
    // rather than failing the load.
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// Creates `dir` and its missing parents with mode 0755.
base::Result<void> MakeDirs(const std::string& dir) {
  // An empty path means the file lives in the current directory, so there is nothing to create.
  if (dir.empty()) return base::Ok();
  struct stat st {};
  // A directory that already exists ends the recursion. Anything else at that path fails with
  // ENOTDIR rather than being replaced.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(base::PathError("mkdir", dir, ENOTDIR));
  }
  // Parents are made first by recursion: "a/b/c" creates "a", then "a/b", then "a/b/c". The `slash
  // > 0` test stops "/x" from recursing into an empty root.
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0)
    PELKO_RETURN_IF_ERROR(MakeDirs(dir.substr(0, slash)));
  // EEXIST is accepted because the directory may be created by someone else between the stat above
  // and this call.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return base::Fail(base::PathError("mkdir", dir, errno));
  return base::Ok();
}

// A document that IsRecord reports as no record, or one without "providers", decodes to an empty
// list. An item that is no record is kept as a default entry. Each real entry must pass
// CheckProvider, and a failure names the entry.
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
      if (auto checked = CheckProvider(pc); !checked)
        return base::Fail(base::Wrap("provider " + base::Quote(pc.Name) + ": ", checked.error()));
    }
    out.push_back(std::move(pc));
  }
  return out;
}

// The entries of the file at `path`, with the texts a failed load gives.
base::Result<std::vector<ProviderConfig>> LoadProviders(const std::string& path) {
  // Each stage prefixes its own text, so the message shows whether reading, parsing or decoding
  // failed.
  auto text = ReadFile(path);
  if (!text) return base::Fail(base::Wrap("reading VLM config file: ", text.error()));
  auto doc = base::json::Parse(*text);
  if (!doc) return base::Fail(base::Wrap("parsing VLM config file: ", doc.error()));
  auto providers = DecodeProviders(*doc);
  if (!providers) return base::Fail(base::Wrap("parsing VLM config file: ", providers.error()));
  return providers;
}

// Before a save replaces the file at `path`: a file that does not load (a typing slip, a
// key with a line break) is moved aside to "<file>.unreadable-<UTC time>", so that nothing
// its author wrote is lost, and the log line says where. Anything there but a regular file
// is refused: a FIFO or a device is not ours to replace.
base::Result<void> KeepUnreadable(const std::string& path) {
  // A missing file has nothing to lose, so the save simply creates it.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(base::PathError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail(NotRegular(path));
  // A file that loads is left in place, and the atomic write replaces it.
  auto loaded = LoadProviders(path);
  if (loaded) return base::Ok();

  // The rename and the log both use the path that base::LinkTarget gives for `path`.
  const std::string target = base::LinkTarget(path);
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  // The "%Y%m%d-%H%M%S" stamp is 15 characters, well inside the 32-byte buffer.
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  const std::string stem = target + ".unreadable-" + stamp;
  // Tries the stem first, then "<stem>-2", "<stem>-3" and so on. RENAME_NOREPLACE makes a taken
  // name fail with EEXIST instead of overwriting an earlier copy.
  for (int n = 1;; ++n) {
    const std::string aside = n == 1 ? stem : fmt::format("{}-{}", stem, n);
    if (::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      base::Logf("[VLM Config] Moved unreadable {} aside to {} ({})", path, aside,
                 loaded.error().Text());
      return base::Ok();
    }
    // Any other rename error, or 100 names already taken, stops the save before the file is
    // replaced.
    if (errno != EEXIST || n >= 100)
      return base::Fail(base::Wrap("keeping unreadable " + path + ": ",
                                   base::PathError("rename", target, errno)));
  }
}

// Dumps the string as a JSON literal with quotes and escapes, so a name or key holding a quote or
// backslash still gives valid JSON.
std::string Str(const std::string& s) { return base::json::Dump(Json(s)); }

}  // namespace

VLMConfig::VLMConfig(std::vector<ProviderConfig> providers, std::string filePath)
    : providers_(std::move(providers)), filePath_(std::move(filePath)) {}

// The copy is made under the shared lock and returned, so callers hold no lock while they use it.
std::vector<ProviderConfig> VLMConfig::ListProviders() const {
  std::shared_lock lock(mu_);
  return providers_;
}

// Writes the members in a fixed order: name, type, endpoint, api_key, model, active. An empty list
// is written as `"providers": []` on a single line.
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
    // Only the last entry's closing brace goes without a comma.
    out += i + 1 < providers.size() ? "    },\n" : "    }\n";
  }
  out += "  ]\n}";
  return out;
}

// The caller holds mu_ exclusively, so no other change can run between the save and the swap.
base::Result<void> VLMConfig::commitLocked(std::vector<ProviderConfig> next,
                                           const std::string& change) {
  if (!filePath_.empty()) {
    // A path with no slash sits in the current directory, so no directory is created for it.
    size_t slash = filePath_.find_last_of('/');
    if (slash != std::string::npos) {
      auto dir = MakeDirs(filePath_.substr(0, slash));
      if (!dir) return base::Fail(base::Wrap("creating config directory: ", dir.error()));
    }
    auto kept = KeepUnreadable(filePath_);
    if (!kept) return base::Fail(base::Wrap("writing config file: ", kept.error()));
    // Replaced whole or not at all: a failed save leaves the last good file for the next start.
    auto written = base::WriteFileAtomic(filePath_, Encode(next));
    if (!written) return base::Fail(base::Wrap("writing config file: ", written.error()));
  }
  // Only a saved change is made: a failed one must not come back with the next save.
  providers_ = std::move(next);
  base::LogLine(change);
  if (!filePath_.empty())
    base::Logf("[VLM Config] Saved to {} ({} providers)", filePath_, providers_.size());
  return base::Ok();
}

// A duplicate name is refused before anything is copied or written.
base::Result<void> VLMConfig::AddProvider(ProviderConfig pc) {
  std::unique_lock lock(mu_);
  for (const auto& p : providers_)
    if (p.Name == pc.Name)
      return base::Fail(base::Errorf("provider {} already exists", base::Quote(pc.Name)));
  std::vector<ProviderConfig> next = providers_;
  // The new entry becomes the active one when asked, or when it is the first. Adding "x" with
  // Active false to an empty list still makes "x" active.
  if (pc.Active || next.empty()) {
    pc.Active = true;
    for (auto& p : next) p.Active = false;
  }
  // The log text is built here because `pc` is moved into the list on the next line.
  std::string change = fmt::format("[VLM Config] Added provider: {} (type={})",
                                   base::LogValue(pc.Name), base::LogValue(pc.Type));
  next.push_back(std::move(pc));
  return commitLocked(std::move(next), change);
}

// The entry is replaced whole by `updated`. The name from the path overrides any name in the body.
// With Active false the entry ends up inactive and no other entry is marked in its place.
base::Result<void> VLMConfig::UpdateProvider(std::string_view name, ProviderConfig updated) {
  std::unique_lock lock(mu_);
  std::vector<ProviderConfig> next = providers_;
  auto it = std::find_if(next.begin(), next.end(),
                         [&](const ProviderConfig& p) { return p.Name == name; });
  if (it == next.end()) return base::Fail(base::Errorf("provider {} not found", base::Quote(name)));
  if (updated.Active)
    for (auto& p : next) p.Active = false;
  updated.Name = std::string(name);
  *it = std::move(updated);
  return commitLocked(std::move(next),
                      fmt::format("[VLM Config] Updated provider: {}", base::LogValue(name)));
}

// When the deleted entry was the active one, the first entry left takes its place: deleting active
// "b" from [a, b, c] leaves [a, c] with "a" active.
base::Result<void> VLMConfig::DeleteProvider(std::string_view name) {
  std::unique_lock lock(mu_);
  std::vector<ProviderConfig> next = providers_;
  auto it = std::find_if(next.begin(), next.end(),
                         [&](const ProviderConfig& p) { return p.Name == name; });
  if (it == next.end()) return base::Fail(base::Errorf("provider {} not found", base::Quote(name)));
  bool wasActive = it->Active;
  next.erase(it);
  if (wasActive && !next.empty()) next.front().Active = true;
  return commitLocked(std::move(next),
                      fmt::format("[VLM Config] Deleted provider: {}", base::LogValue(name)));
}

// The name is looked up before any copy is made. Then every entry's flag is set to whether its
// name matches, which clears all the others.
base::Result<void> VLMConfig::SetActive(std::string_view name) {
  std::unique_lock lock(mu_);
  bool found = std::any_of(providers_.begin(), providers_.end(),
                           [&](const ProviderConfig& p) { return p.Name == name; });
  if (!found) return base::Fail(base::Errorf("provider {} not found", base::Quote(name)));
  std::vector<ProviderConfig> next = providers_;
  for (auto& p : next) p.Active = p.Name == name;
  return commitLocked(std::move(next),
                      fmt::format("[VLM Config] Set active provider: {}", base::LogValue(name)));
}

// The path is kept, so later changes are saved back to this same file.
base::Result<std::shared_ptr<VLMConfig>> LoadConfigFromFile(const std::string& path) {
  auto providers = LoadProviders(path);
  if (!providers) return base::Fail(providers.error());
  return std::make_shared<VLMConfig>(*std::move(providers), path);
}

// The check covers bytes below 0x20, which includes tab, CR and LF, and DEL (0x7f). The name and
// model are not checked.
base::Result<void> CheckProvider(const ProviderConfig& pc) {
  // Either would reach a header line or the request line of every upstream request.
  auto controls = [](std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  };
  if (controls(pc.APIKey))
    return base::Fail(base::Error("api_key must not hold control characters"));
  if (controls(pc.Endpoint))
    return base::Fail(base::Error("endpoint must not hold control characters"));
  return base::Ok();
}

// The order of the blocks sets priority. VLM_API_BASE gives the active "default" entry. Gemini is
// active only when no default exists. OLLAMA_MODEL is used only when neither of the other two is
// set.
std::shared_ptr<VLMConfig> LoadConfigFromEnv() {
  std::vector<ProviderConfig> list;
  if (std::string base = Getenv("VLM_API_BASE"); !base.empty()) {
    list.push_back({.Name = "default",
                    .Type = "openai",
                    .Endpoint = base,
                    .APIKey = Getenv("VLM_API_KEY"),
                    .Model = Getenv("VLM_MODEL"),
                    .Active = true});
    // The endpoint passes through RedactEndpoint, and the key is never logged.
    base::Logf("[VLM] Loaded default provider from env: endpoint={} model={}",
               detail::RedactEndpoint(base), list.back().Model);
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
    base::Logf("[VLM] Loaded Ollama provider from env: endpoint={} model={}",
               detail::RedactEndpoint(list.back().Endpoint), model);
  }
  return std::make_shared<VLMConfig>(std::move(list), Getenv("VLM_CONFIG_PATH", "vlm-config.json"));
}

}  // namespace vlm
