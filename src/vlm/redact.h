#pragma once
// Keeps a provider's key out of every text that leaves it: error texts, replies
// and log lines, even where the service (or anything between) echoes the
// request back. Internal to vlm.

#include <string>
#include <string_view>

#include "base/error.h"

namespace vlm::detail {

// `text` with each occurrence of `key` replaced by "[redacted]"; an empty key
// changes nothing.
[[nodiscard]] inline std::string Redact(std::string text, std::string_view key) {
  if (key.empty()) return text;
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at))
    text.replace(at, key.size(), "[redacted]");
  return text;
}

// The error itself when it does not hold the key, else its redacted text with its kind.
[[nodiscard]] inline base::Error Redact(const base::Error& e, std::string_view key) {
  if (key.empty() || e.Text().find(key) == std::string::npos) return e;
  return base::Error(Redact(e.Text(), key), e.Kind());
}

}  // namespace vlm::detail
