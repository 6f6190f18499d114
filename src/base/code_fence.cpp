/*
 * Returns the text inside the first Markdown code fence, preferring one tagged "json", or the
 * trimmed input when there is no fence.
 */
#include "base/code_fence.h"

#include "base/text.h"

namespace base {
namespace {

constexpr std::string_view kFence = "```";

}  // namespace

std::string StripCodeFence(std::string_view text) {
  size_t open = text.find("```json");
  // Skips the three backquotes and the four letters of "json".
  size_t skip = kFence.size() + 4;
  if (open == std::string_view::npos) {
    open = text.find(kFence);
    skip = kFence.size();
  }
  if (open == std::string_view::npos) return std::string(Trim(text));
  std::string_view inner = text.substr(open + skip);
  inner = inner.substr(0, inner.find(kFence));
  return std::string(Trim(inner));
}

}  // namespace base
