/*
 * Builds the shared reply forms on top of ResponseWriter: plain-text and JSON errors, redirects
 * with a small escaped HTML body, and content served whole or as one byte range. ServeContent
 * relies on ParseRange, which reads a single range against the content size and answers whole,
 * part or unsatisfiable. PageHandler wraps ServeContent for the root page. Each function sets its
 * headers before calling WriteHeader.
 */
#include "http/replies.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/text.h"

namespace http {
namespace {

struct ByteRange {
  std::size_t start;
  std::size_t length;
};

// Rejects empty text, a sign, trailing bytes and overflow, which from_chars reports as
// result_out_of_range.
std::optional<std::size_t> ParseSize(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

enum class RangeResult { kWhole, kPart, kUnsatisfiable };

// One "bytes=a-b", "bytes=a-" or "bytes=-n" against `size`. Several ranges are
// served as the whole content, which a client must accept.
RangeResult ParseRange(std::string_view header, std::size_t size, ByteRange& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeResult::kUnsatisfiable;
  const std::string_view ranges = base::Trim(header.substr(kPrefix.size()), base::kBlanks);
  // With a comma the whole content is served rather than a multipart reply.
  if (ranges.find(',') != std::string_view::npos) return RangeResult::kWhole;
  const auto dash = ranges.find('-');
  if (dash == std::string_view::npos) return RangeResult::kUnsatisfiable;
  const std::string_view first = base::Trim(ranges.substr(0, dash), base::kBlanks);
  const std::string_view last = base::Trim(ranges.substr(dash + 1), base::kBlanks);
  // Suffix form: "bytes=-500" on 1000 bytes gives start 500 and length 500; a suffix longer than
  // the content takes all of it.
  if (first.empty()) {
    const auto n = ParseSize(last);
    if (!n || *n == 0 || size == 0) return RangeResult::kUnsatisfiable;
    const std::size_t len = std::min(*n, size);
    out = {size - len, len};
    return RangeResult::kPart;
  }
  const auto start = ParseSize(first);
  // A start at or past the end cannot overlap: "bytes=1000-" on 1000 bytes is unsatisfiable.
  if (!start || *start >= size) return RangeResult::kUnsatisfiable;
  std::size_t end = size - 1;
  if (!last.empty()) {
    const auto e = ParseSize(last);
    if (!e || *e < *start) return RangeResult::kUnsatisfiable;
    // An end past the content is clamped: "bytes=10-5000" on 1000 bytes gives start 10 and length
    // 990.
    end = std::min(*e, size - 1);
  }
  out = {*start, end - *start + 1};
  return RangeResult::kPart;
}

}  // namespace

void PlainError(ResponseWriter& w, int status, std::string_view message) {
  // Drops any Content-Length a handler set, since the error body replaces whatever length that
  // announced.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  w.Write(body);
}

void NotFound(ResponseWriter& w) { PlainError(w, 404, "404 page not found"); }

void JSONTextReply(ResponseWriter& w, int status, std::string text) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  text += '\n';
  w.Write(text);
}

void JSONReply(ResponseWriter& w, int status, const nlohmann::json& value) {
  JSONTextReply(w, status, base::json::Dump(value));
}

void JSONReply(ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  JSONTextReply(w, status, base::json::Dump(value));
}

void JSONError(ResponseWriter& w, int status, std::string_view message) {
  nlohmann::ordered_json j;
  j["error"] = std::string(message);
  JSONReply(w, status, j);
}

void Redirect(const Request& r, ResponseWriter& w, std::string_view location, int status) {
  w.Header().Set("Location", location);
  // Only GET and HEAD get the HTML body and its Content-Type; other methods get the status and
  // Location alone.
  const bool withBody = r.method == "GET" || r.method == "HEAD";
  if (withBody) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (!withBody) return;
  std::string body = "<a href=\"";
  // Escapes the location for the quoted href attribute, so a quote or angle bracket in it cannot
  // end the attribute or open a tag.
  for (char c : location) {
    switch (c) {
      case '<':
        body += "&lt;";
        break;
      case '>':
        body += "&gt;";
        break;
      case '&':
        body += "&amp;";
        break;
      case '"':
        body += "&#34;";
        break;
      case '\'':
        body += "&#39;";
        break;
      default:
        body += c;
    }
  }
  // Any status other than 301 is labelled Found.
  body += status == 301 ? "\">Moved Permanently</a>.\n\n" : "\">Found</a>.\n\n";
  w.Write(body);
}

void ServeContent(const Request& r, ResponseWriter& w, std::string_view contentType,
                  std::string_view content) {
  w.Header().Set("Accept-Ranges", "bytes");
  w.Header().Set("Content-Type", contentType);
  const std::string_view range = r.headers.Get("Range");
  // Without a modification time or an entity tag, an If-Range never matches.
  if (!range.empty() && !r.headers.Has("If-Range")) {
    ByteRange part{};
    switch (ParseRange(range, content.size(), part)) {
      case RangeResult::kUnsatisfiable:
        w.Header().Set("Content-Range", "bytes */" + std::to_string(content.size()));
        PlainError(w, 416, "invalid range: failed to overlap");
        return;
      case RangeResult::kPart:
        // The end in Content-Range is inclusive: start 10 and length 990 give "bytes 10-999/1000".
        w.Header().Set("Content-Range", "bytes " + std::to_string(part.start) + "-" +
                                            std::to_string(part.start + part.length - 1) + "/" +
                                            std::to_string(content.size()));
        w.Header().Set("Content-Length", std::to_string(part.length));
        w.WriteHeader(206);
        w.Write(content.substr(part.start, part.length));
        return;
      case RangeResult::kWhole:
        break;
    }
  }
  w.Header().Set("Content-Length", std::to_string(content.size()));
  w.WriteHeader(200);
  w.Write(content);
}

Handler PageHandler(std::string content, std::string contentType) {
  return [content = std::move(content), contentType = std::move(contentType)](const Request& r,
                                                                              ResponseWriter& w) {
    // Only the root path gets the page; any other path reaching this handler gets the 404.
    if (r.path != "/") {
      NotFound(w);
      return;
    }
    w.Header().Set("Cache-Control", "no-cache");
    ServeContent(r, w, contentType, content);
  };
}

}  // namespace http
