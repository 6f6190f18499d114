/*
 * Defines run_shell, a high-risk action tool that runs a command through /bin/sh -c. A call parses
 * its arguments, refuses commands matching a blocked pattern, asks the approval gateway when one
 * is set, and then clamps the timeout. The gateway's answer may replace the command.
 * executeShellSandboxed runs the child with a filtered environment under a deadline and turns the
 * outcome into a ToolResult holding output, exit code and timing.
 */
#include "mcp/shell_tool.h"

#include <pwd.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "mcp/args.h"

namespace mcp {

// Each entry is an RE2 pattern matched anywhere in the command, and every one carries (?i), so
// case is ignored; the index also selects the text checkBlocklist quotes back.
const std::array<std::string_view, 13> blockedPatterns = {
    R"((?i)\brm\s+-[rfRF]*\s+/\s*$)",
    R"((?i)\brm\s+-[rfRF]*\s+/[a-z]+\s*$)",
    R"((?i)\bmkfs\b)",
    R"((?i)\bdd\s+.*of=/dev/)",
    R"((?i)\b:(){ :\|:& };:)",
    R"((?i)>\s*/dev/sd[a-z])",
    R"((?i)\bshutdown\s)",
    R"((?i)\breboot\b)",
    R"((?i)\bhalt\b)",
    R"((?i)\binit\s+0)",
    R"((?i)\bsystemctl\s+(stop|disable)\s)",
    R"((?i)\blaunchctl\s+unload\s)",
    R"((?i)\bdiskutil\s+(erase|partition)\b)",
};

// sanitizeEnv matches these as fragments anywhere in the upper-cased variable name, not only at
// its start.
const std::array<std::string_view, 14> sensitiveEnvPrefixes = {
    "AWS_",       "AZURE_",  "GCP_",  "OPENAI_",     "ANTHROPIC_",   "GOOGLE_API_", "API_KEY",
    "API_SECRET", "SECRET_", "TOKEN", "PRIVATE_KEY", "DATABASE_URL", "DB_PASSWORD", "SSH_AUTH_SOCK",
};

namespace {

using Json = nlohmann::json;

// Compiled once, before the first call needs them.
const std::vector<std::unique_ptr<RE2>>& CompiledPatterns() {
  // The vector is built once and never freed, so it stays usable during static destruction.
  static const auto* compiled = [] {
    auto* v = new std::vector<std::unique_ptr<RE2>>();
    for (std::string_view p : blockedPatterns) v->push_back(std::make_unique<RE2>(p));
    return v;
  }();
  return *compiled;
}
[[maybe_unused]] const bool kCompiledAtStart = !CompiledPatterns().empty();

std::string HomeDir() {
  // A set, non-empty HOME wins, then the password entry of the real user id; otherwise the result
  // is an empty string.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

class RunShellTool final : public FixedTool {
 public:
  explicit RunShellTool(ShellDeps deps)
      : FixedTool("run_shell", "执行 shell 命令（高危操作，始终需要人工确认）", CategoryAction,
                  RiskHigh),
        deps_(std::move(deps)) {}

  ToolSchema InputSchema() const override {
    return {.Properties =
                {{"command", {"string", "Shell command to execute (runs via /bin/sh -c)", {}, {}}},
                 {"working_dir", {"string", "Working directory (default: user home)", {}, {}}},
                 {"timeout_seconds",
                  {"integer", "Execution timeout in seconds (default 30, max 300)", {}, 30}}},
            .Required = {"command"}};
  }

  base::Result<ToolResult> Execute(const base::Context& ctx, std::string_view arguments) override {
    std::string command, workingDir;
    int timeoutSeconds = 30;
    auto args = Args::Parse(arguments, "runShellArgs");
    // A parse error, a field error and an empty command all end in the same command-is-required
    // error result, whatever actually went wrong.
    if (!args || !args->String("command", command) || !args->String("working_dir", workingDir) ||
        !args->Int("timeout_seconds", timeoutSeconds) || command.empty())
      return ErrorResult("command is required");

    // The blocklist runs before approval, so a blocked command never reaches the gateway.
    if (std::string reason = checkBlocklist(command); !reason.empty()) {
      base::Logf("[MCP:run_shell] BLOCKED by pattern: {} ← {}", reason, base::Quote(command));
      return ErrorResult("命令被安全策略阻止: " + reason);
    }

    if (deps_.Gateway) {
      // The original arguments text goes to the gateway. A gateway failure fails the call itself,
      // while a refusal is an error result.
      auto decision = deps_.Gateway->CheckAndApprove(ctx, "run_shell", arguments, "mcp", nullptr);
      if (!decision) return base::Fail(decision.error());
      if (!decision->approved) return ErrorResult("命令被人类审核员拒绝");
      std::string replaced;
      if (decision->modifiedParams) {
        // Only command is taken from modified params, and only when they parse and give a
        // non-empty one; working_dir and timeout_seconds keep their original values.
        if (auto m = Args::Parse(*decision->modifiedParams, "runShellArgs");
            m && m->String("command", replaced) && !replaced.empty()) {
          // The approver's command is the person's own: it is not checked again.
          base::Logf("[MCP:run_shell] Command modified by human: {} → {}", base::Quote(command),
                     base::Quote(replaced));
          command = std::move(replaced);
        }
      }
    }

    // Out-of-range values fall back to 30, not to the nearest bound: 0 or 301 become 30, while 300
    // stays.
    if (timeoutSeconds < 1 || timeoutSeconds > 300) timeoutSeconds = 30;
    if (workingDir.empty()) workingDir = HomeDir();
    return executeShellSandboxed(ctx, command, workingDir, timeoutSeconds);
  }

 private:
  ShellDeps deps_;
};

}  // namespace

std::string checkBlocklist(std::string_view command) {
  const auto& compiled = CompiledPatterns();
  for (std::size_t i = 0; i < compiled.size(); ++i)
    if (RE2::PartialMatch(command, *compiled[i]))
      return "匹配危险模式: " + std::string(blockedPatterns[i]);
  return "";
}

std::vector<std::string> sanitizeEnv() {
  std::vector<std::string> out;
  for (std::string& entry : base::Environment()) {
    // The name is everything before the first '=', or the whole entry when there is none.
    // Upper-casing makes the match case-blind, so my_token_file contains TOKEN and is dropped,
    // while PATH is kept.
    std::string name = entry.substr(0, entry.find('='));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    bool sensitive = false;
    for (std::string_view fragment : sensitiveEnvPrefixes)
      sensitive = sensitive || name.find(fragment) != std::string::npos;
    if (!sensitive) out.push_back(std::move(entry));
  }
  return out;
}

base::Result<ToolResult> executeShellSandboxed(const base::Context& ctx, const std::string& command,
                                               const std::string& workingDir, int timeoutSeconds) {
  const base::Context deadline = ctx.WithTimeout(std::chrono::seconds(timeoutSeconds));
  base::SubprocessOptions options{.argv = {"/bin/sh", "-c", command},
                                  .env = sanitizeEnv(),
                                  .dir = workingDir,
                                  .output_limit = kShellOutputLimit};
  auto run = base::RunSubprocess(deadline, options);
  // Read before Cancel, and true only when the deadline itself expired, not when ctx was
  // cancelled.
  const bool timedOut =
      run && run->context_ended && deadline.Err() && deadline.Err()->IsDeadlineExceeded();
  deadline.Cancel();
  if (!run) return base::Fail(base::Wrap("exec error: ", run.error()));

  // A child ended by a signal, the deadline's or a cancellation's kill included, is -1.
  const int exitCode = run->context_ended || run->signal != 0 ? -1 : run->exit_code;
  ToolResult r;
  Json content = {
      {"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(run->elapsed).count()},
      {"exit_code", exitCode},
      {"stderr", run->err},
      {"stdout", run->out},
      {"timed_out", timedOut},
      {"working_dir", workingDir},
  };
  if (run->err_truncated) content["stderr_truncated"] = true;
  if (run->out_truncated) content["stdout_truncated"] = true;
  r.Content = std::move(content);
  // Any non-zero code is an error. A timeout gets the timeout message and anything else gets the
  // code: exit 2 reports 2, and a signal reports -1.
  if (exitCode != 0) {
    r.IsError = true;
    r.Error = timedOut ? "命令执行超时" : fmt::format("命令退出码: {}", exitCode);
  }
  return r;
}

base::Result<void> RegisterShellTools(Registry& registry, const ShellDeps& deps) {
  return registry.Register(std::make_shared<RunShellTool>(deps));
}

}  // namespace mcp
