#include "base/code_fence.h"

namespace base {
namespace {

constexpr std::string_view kFence = "```";

std::string_view TrimWhite(std::string_view s) {
  constexpr std::string_view kWhite = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kWhite) - first + 1);
}

}  // namespace

std::string StripCodeFence(std::string_view text) {
  size_t open = text.find("```json");
  size_t skip = kFence.size() + 4;
  if (open == std::string_view::npos) {
    open = text.find(kFence);
    skip = kFence.size();
  }
  if (open == std::string_view::npos) return std::string(TrimWhite(text));
  std::string_view inner = text.substr(open + skip);
  inner = inner.substr(0, inner.find(kFence));
  return std::string(TrimWhite(inner));
}

}  // namespace base
