#pragma once
// How the providers read a model service's answer body: a complete answer up to the end
// of its first JSON value, and a failed answer's body as a bounded excerpt for the error
// text, which reaches the log and the chat endpoint's client. Internal to vlm.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_client.h"

namespace vlm::detail {

// How much of an upstream error body an error text shows.
inline constexpr std::size_t kErrorBodyShown = 4096;

// Reads the body until its first JSON value is complete; what follows is not read, so a
// service that never ends its body after a whole answer is not waited for.
[[nodiscard]] base::Result<void> ReadFirstValue(base::HttpResponse& resp, std::string& out);

// The body of a failed answer for its error text: whole when it is short, else its first
// kErrorBodyShown bytes and its size. `key` never shows, not even in part at the cut.
[[nodiscard]] std::string ErrorBody(base::HttpResponse& resp, std::string_view key = {});

}  // namespace vlm::detail
