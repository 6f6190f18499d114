#pragma once
// run_shell: runs one shell command line and returns its exit code and output. The
// only high-risk tool: the command passes a fixed blocklist and then the approval
// gateway; it runs under /bin/sh in its own process group with a time limit, no
// standard input, an environment without credentials and each output stream capped
// at 64 KiB. Stateless between calls; each call owns its child.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "input/approval_gateway.h"
#include "mcp/registry.h"

namespace mcp {

struct ShellDeps {
  std::shared_ptr<input::ApprovalGateway> Gateway{};  // may be absent: nothing is asked
};

// The sources of the thirteen blocked patterns, in the order they are tested.
extern const std::array<std::string_view, 13> blockedPatterns;
// Upper-case fragments; an environment entry whose upper-cased name holds one is left out.
extern const std::array<std::string_view, 14> sensitiveEnvPrefixes;

inline constexpr std::size_t kShellOutputLimit = 64 * 1024;

// "匹配危险模式: " and the source of the first pattern that matches; empty when none does.
[[nodiscard]] std::string checkBlocklist(std::string_view command);

// This process's environment less the entries with a sensitive name, in order.
[[nodiscard]] std::vector<std::string> sanitizeEnv();

// Runs the command to its end or the time limit and reports it.
[[nodiscard]] base::Result<ToolResult> executeShellSandboxed(const base::Context& ctx,
                                                             const std::string& command,
                                                             const std::string& workingDir,
                                                             int timeoutSeconds);

[[nodiscard]] base::Result<void> RegisterShellTools(Registry& registry, const ShellDeps& deps);

}  // namespace mcp
