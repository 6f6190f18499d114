#pragma once
// The reply styles the routes share. Plain functions over a ResponseWriter.
//
//   http::PlainError(w, 503, "no frame available");  // text/plain, nosniff, "no frame available\n"
//   http::JSONReply(w, 200, status);                  // application/json, one trailing newline
//   http::JSONError(w, 400, "missing id");            // {"error":"missing id"}

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "http/http.h"

namespace http {

// The plain-text error reply: "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", body `message` and one newline.
void PlainError(ResponseWriter& w, int status, std::string_view message);

// The plain-text 404 "404 page not found".
void NotFound(ResponseWriter& w);

// "Content-Type: application/json" and the value through base::json::Dump,
// followed by one newline.
void JSONReply(ResponseWriter& w, int status, const nlohmann::json& value);
void JSONReply(ResponseWriter& w, int status, const nlohmann::ordered_json& value);
// The same reply for a text already written by base::json.
void JSONTextReply(ResponseWriter& w, int status, std::string text);

// The JSON object reply: {"error": message} as above.
void JSONError(ResponseWriter& w, int status, std::string_view message);

// A permanent or temporary redirect to `location` (already escaped), with the
// short HTML body browsers show for GET and HEAD.
void Redirect(const Request& r, ResponseWriter& w, std::string_view location, int status);

// Serves `content` whole or, for a single satisfiable "Range: bytes=..." (and
// no If-Range), as 206 with Content-Range; an unsatisfiable range gives 416.
// Sets Accept-Ranges, Content-Type and Content-Length; no modification time.
void ServeContent(const Request& r, ResponseWriter& w, std::string_view contentType,
                  std::string_view content);

// The handler of the page at "/": 404 "404 page not found" for every other
// path, else "Cache-Control: no-cache" and the page through ServeContent.
[[nodiscard]] Handler PageHandler(std::string content,
                                  std::string contentType = "text/html; charset=utf-8");

}  // namespace http
