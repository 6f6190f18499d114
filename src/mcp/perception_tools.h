#pragma once
// The six perception tools through which an agent sees the screen: capture_screen,
// describe_scene, locate_element, read_text, detect_dialog and watch_for_change. All
// low risk, none asks the approval gateway. They keep no state between calls.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "agent/ui_parser.h"
#include "base/context.h"
#include "base/error.h"
#include "capture/capturer.h"
#include "imaging/scaler.h"
#include "mcp/registry.h"
#include "vlm/provider.h"

namespace mcp {

struct PerceptionDeps {
  std::shared_ptr<capture::Capturer> Capturer{};
  std::shared_ptr<vlm::Provider> VLM{};  // may be absent
  std::shared_ptr<const imaging::Scaler> Scaler{};
  std::shared_ptr<agent::UIParser> Parser{};  // may be absent
};

// The text of every perception tool that found no frame.
inline constexpr std::string_view kNoFrameText =
    "no frame available (timeout after 5s — is screen recording permission granted?)";

// The newest frame; when there is none yet, polls every 200 ms for up to 5 s or
// until `ctx` ends. Null when none came.
[[nodiscard]] capture::FramePtr waitForFrame(const base::Context& ctx, capture::Capturer& capturer);

// One user message with the prompt and the JPEG; the reply text of the first choice.
// Errors: "VLM call failed: %w", "VLM returned no choices".
[[nodiscard]] base::Result<std::string> callVLMWithImage(const base::Context& ctx,
                                                         const vlm::Provider& provider,
                                                         std::span<const std::uint8_t> jpeg,
                                                         const std::string& prompt);

// A model's JSON reply without surrounding white space and, over three or more
// lines, without its opening and closing fence lines.
[[nodiscard]] std::string cleanJSONReply(std::string_view reply);

// Registers capture_screen, describe_scene, locate_element, read_text, detect_dialog and
// watch_for_change, in that order.
[[nodiscard]] base::Result<void> RegisterPerceptionTools(Registry& registry,
                                                         const PerceptionDeps& deps);

}  // namespace mcp
