#pragma once
// How the providers read a model service's answer body: a complete answer up to the end
// of its first JSON value, and a failed answer's body as a bounded excerpt for the error
// text, which reaches the log and the chat endpoint's client. Internal to vlm.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_client.h"
#include "vlm/chat.h"
#include "vlm/provider.h"

namespace vlm::detail {

// How much of an upstream error body an error text shows.
inline constexpr std::size_t kErrorBodyShown = 4096;
// Largest whole answer read from a body that was to be a stream, as for a whole answer.
inline constexpr std::size_t kWholeAnswerBytes = 64 << 20;

// Reads the body until its first JSON value is complete; what follows is not read, so a
// service that never ends its body after a whole answer is not waited for.
[[nodiscard]] base::Result<void> ReadFirstValue(base::HttpResponse& resp, std::string& out);

// The body of a failed answer for its error text: whole when it is short, else its first
// kErrorBodyShown bytes and its size. `key` never shows, not even in part at the cut.
[[nodiscard]] std::string ErrorBody(base::HttpResponse& resp, std::string_view key = {});
// The same for a body already read: whole when short, else its start and its size.
[[nodiscard]] std::string ShownBody(std::string_view text, std::string_view key = {});

// Whether a decoded answer is a service's error object ({"error": ...}) rather than an
// answer, as some services and gateways send under status 200.
[[nodiscard]] bool CarriesError(const nlohmann::ordered_json& answer);

// The rest of a body that was to be a stream but holds one whole answer: `first` and the
// lines after it, joined by line ends, up to kWholeAnswerBytes. Errors carry `phrase`
// ("decoding response: ") before their cause.
[[nodiscard]] base::Result<std::string> RestOfWholeAnswer(const LineSource& lines,
                                                          std::string_view first,
                                                          std::string_view phrase);

// A whole answer as the one chunk of a stream: each choice's text as its delta.
[[nodiscard]] StreamChunk WholeAnswerChunk(const ChatResponse& resp);

}  // namespace vlm::detail
