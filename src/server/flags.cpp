#include "server/flags.h"

#include <fmt/core.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <variant>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "server/process.h"

namespace server {
namespace {

struct Option {
  std::string_view name;
  std::variant<int*, bool*, std::string*> target;
  std::string_view help;
  std::string defaultText;
};

std::vector<Option> options(cliFlags& f) {
  cliFlags d;
  return {
      {"fps", &f.fps, "Screen capture FPS; 0=auto (display refresh rate / 6, min 5)",
       std::to_string(d.fps)},
      {"port", &f.port, "API server port", std::to_string(d.port)},
      {"backend", &f.backend, "Capture backend: sck (ScreenCaptureKit) or cg (CoreGraphics)",
       base::Quote(d.backend)},
      {"shm", &f.shmEnabled, "Enable shared memory IPC for interprocess communication", "true"},
      {"open-browser", &f.openBrowser, "Automatically open dashboard in browser on startup",
       "true"},
      {"vlm-config", &f.vlmConfigPath,
       "Path to VLM provider config JSON (optional, falls back to env vars)",
       base::Quote(d.vlmConfigPath)},
      {"mcp", &f.mcpMode, "Run as MCP (Model Context Protocol) server on stdio", "false"},
  };
}

char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits (or follow a base prefix), as in Go.
bool underscoreOK(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  char saw = '^';
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// Integers as Go's flag package reads them: an optional sign, then decimal,
// 0x/0o/0b or a leading-zero octal, with underscores between digits.
std::optional<std::string> parseInt(std::string_view s, int& out) {
  if (!underscoreOK(s)) return "parse error";
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    char p = lower(s[1]);
    base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 8;
    s.remove_prefix(base == 8 && p != 'o' ? 1 : 2);
  }
  std::string digits;
  for (char c : s)
    if (c != '_') digits.push_back(c);
  unsigned long long v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (digits.empty() || (ec != std::errc() && ec != std::errc::result_out_of_range) ||
      end != digits.data() + digits.size())
    return "parse error";
  if (ec == std::errc::result_out_of_range || v > (negative ? 2147483648ULL : 2147483647ULL))
    return "value out of range";
  out = negative ? static_cast<int>(-static_cast<long long>(v)) : static_cast<int>(v);
  return std::nullopt;
}

std::optional<bool> parseBool(std::string_view s) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

}  // namespace

std::string usageText(std::string_view program) {
  cliFlags scratch;
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& o : options(scratch)) {
    std::string_view type = std::holds_alternative<int*>(o.target)    ? "int"
                            : std::holds_alternative<bool*>(o.target) ? "bool"
                                                                      : "string";
    out += fmt::format("  -{} {}\n    \t{} (default {})\n", o.name, type, o.help, o.defaultText);
  }
  return out;
}

ParsedFlags parseArgs(std::string_view program, std::span<const std::string> args) {
  ParsedFlags result;
  auto opts = options(result.flags);
  auto fail = [&](std::string error) {
    result.exitStatus = 2;
    result.message = error + "\n" + usageText(program);
    return result;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends parsing
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--"
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail(fmt::format("bad flag syntax: {}", arg));

    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const Option* opt = nullptr;
    for (const auto& o : opts)
      if (o.name == name) opt = &o;
    if (!opt) {
      if (name == "h" || name == "help") {
        result.exitStatus = 0;
        result.message = usageText(program);
        return result;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }

    if (auto* b = std::get_if<bool*>(&opt->target)) {
      if (!value) {
        **b = true;
        continue;
      }
      auto parsed = parseBool(*value);
      if (!parsed)
        return fail(fmt::format("invalid boolean value {} for -{}: parse error",
                                base::Quote(*value), name));
      **b = *parsed;
      continue;
    }

    if (!value) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    if (auto* n = std::get_if<int*>(&opt->target)) {
      if (auto err = parseInt(*value, **n))
        return fail(
            fmt::format("invalid value {} for flag -{}: {}", base::Quote(*value), name, *err));
    } else {
      *std::get<std::string*>(opt->target) = std::string(*value);
    }
  }
  return result;
}

cliFlags parseFlags(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParsedFlags parsed = parseArgs(argc > 0 ? argv[0] : "pelko", args);
  if (parsed.exitStatus) {
    std::fputs(parsed.message.c_str(), stderr);
    exitProcess(*parsed.exitStatus);
  }
  if (parsed.flags.vlmConfigPath.empty()) parsed.flags.vlmConfigPath = detectBundleVLMConfig();
  return parsed.flags;
}

std::string detectBundleVLMConfig() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  if (exe.is_relative()) exe = fs::current_path(ec) / exe;
  exe = fs::canonical(exe, ec);
  if (ec) return "";

  fs::path macos = exe.parent_path();
  fs::path contents = macos.parent_path();
  fs::path bundle = contents.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" ||
      !bundle.filename().string().ends_with(".app"))
    return "";

  fs::path candidate = contents / "Resources" / "vlm-config.json";
  if (!fs::exists(fs::symlink_status(candidate, ec))) return "";
  base::Logf("[Bundle] Found VLM config: {}", candidate.string());
  return candidate.string();
}

}  // namespace server
