#pragma once
// Private to the transport: the head of a reply as it goes on the wire, and which
// replies may carry a body. Plain functions; thread-safe.
//
//   const std::string head = detail::ReplyHead(404, headers);  // "HTTP/1.1 404 Not Found\r\n..."

#include <string>

#include "http/headers.h"

namespace http::detail {

// The status line, each field whose name is a token (values with control bytes blanked,
// so that none starts a field of its own), and the blank line.
[[nodiscard]] std::string ReplyHead(int status, const Headers& headers);

// Whether a reply with this status may have a body (not 1xx, 204 or 304).
[[nodiscard]] inline bool BodyAllowed(int status) {
  return !(status / 100 == 1 || status == 204 || status == 304);
}

}  // namespace http::detail
