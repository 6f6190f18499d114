/*
 * Checks the reply helpers against ResponseRecorder: plain-text errors, JSON replies and errors,
 * byte-range serving through ServeContent, and the page handler. Each test builds a request, calls
 * one helper and inspects the recorded status, headers and body.
 */
#include "http/replies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/response_recorder.h"
#include "request_builder.h"

namespace http {
namespace {

TEST(RepliesTest, PlainErrorIsTextWithNosniffAndOneNewline) {
  ResponseRecorder rec;
  // A Content-Length set beforehand must be removed, because the error body replaces whatever was
  // planned.
  rec.Header().Set("Content-Length", "99");
  PlainError(rec, 503, "no frame available");
  EXPECT_EQ(rec.status, 503);
  EXPECT_EQ(rec.body, "no frame available\n");
  EXPECT_EQ(rec.HeaderMap().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rec.HeaderMap().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(rec.HeaderMap().Has("Content-Length"));
}

TEST(RepliesTest, JSONRepliesKeepMemberOrderEscapeHTMLAndEndInOneNewline) {
  ResponseRecorder rec;
  // ordered_json keeps insertion order, while the plain json below sorts its keys, so "a" comes
  // first there.
  nlohmann::ordered_json j;
  j["status"] = "ok";
  j["note"] = "<a&b>";
  JSONReply(rec, 200, j);
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.HeaderMap().Get("Content-Type"), "application/json");
  EXPECT_EQ(rec.body, "{\"status\":\"ok\",\"note\":\"\\u003ca\\u0026b\\u003e\"}\n");

  ResponseRecorder sorted;
  JSONReply(sorted, 200, nlohmann::json{{"b", 1}, {"a", 2}});
  EXPECT_EQ(sorted.body, "{\"a\":2,\"b\":1}\n");

  ResponseRecorder err;
  // The message goes into an "error" member, with its quotes escaped.
  JSONError(err, 404, "window \"x\" not found");
  EXPECT_EQ(err.status, 404);
  EXPECT_EQ(err.body, "{\"error\":\"window \\\"x\\\" not found\"}\n");
}

struct RangeCase {
  std::string range;
  std::string ifRange;
  int status;
  std::string body;
  std::string contentRange;
};

TEST(RepliesTest, ServeContentAnswersByteRanges) {
  const std::string content = "0123456789";
  const std::vector<RangeCase> cases = {
      {"", "", 200, content, ""},
      {"bytes=0-3", "", 206, "0123", "bytes 0-3/10"},
      {"bytes=5-", "", 206, "56789", "bytes 5-9/10"},
      {"bytes=-3", "", 206, "789", "bytes 7-9/10"},
      {"bytes=-30", "", 206, content, "bytes 0-9/10"},
      {"bytes=8-100", "", 206, "89", "bytes 8-9/10"},
      {"bytes=0-1,4-5", "", 200, content, ""},
      {"bytes=0-3", "\"etag\"", 200, content, ""},
      {"bytes=10-", "", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=5-2", "", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=-0", "", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"items=0-3", "", 416, "invalid range: failed to overlap\n", "bytes */10"},
  };
  for (const auto& c : cases) {
    std::initializer_list<std::pair<std::string, std::string>> none = {};
    Request r = testing::MakeRequest("GET", "/", none);
    if (!c.range.empty()) r.headers.Add("Range", c.range);
    if (!c.ifRange.empty()) r.headers.Add("If-Range", c.ifRange);
    ResponseRecorder rec;
    ServeContent(r, rec, "text/html; charset=utf-8", content);
    SCOPED_TRACE(c.range);
    EXPECT_EQ(rec.status, c.status);
    EXPECT_EQ(rec.body, c.body);
    EXPECT_EQ(rec.HeaderMap().Get("Content-Range"), c.contentRange);
    // Accept-Ranges is sent on every reply, the 416 replies included.
    EXPECT_EQ(rec.HeaderMap().Get("Accept-Ranges"), "bytes");
    if (c.status != 416) {
      EXPECT_EQ(rec.HeaderMap().Get("Content-Length"), std::to_string(c.body.size()));
      EXPECT_EQ(rec.HeaderMap().Get("Content-Type"), "text/html; charset=utf-8");
    }
  }
}

TEST(RepliesTest, PageHandlerServesOnlyTheRootWithoutCaching) {
  const Handler page = PageHandler("<html>hi</html>");
  ResponseRecorder rec;
  page(testing::MakeRequest("GET", "/"), rec);
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.body, "<html>hi</html>");
  EXPECT_EQ(rec.HeaderMap().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(rec.HeaderMap().Get("Content-Type"), "text/html; charset=utf-8");

  // Any path other than "/", even one with a trailing slash, gets the plain 404 and no
  // Cache-Control.
  for (const std::string target : {"/index.html", "/api/analyze", "/api/status/"}) {
    ResponseRecorder missing;
    page(testing::MakeRequest("GET", target), missing);
    EXPECT_EQ(missing.status, 404) << target;
    EXPECT_EQ(missing.body, "404 page not found\n");
    EXPECT_FALSE(missing.HeaderMap().Has("Cache-Control"));
  }
}

}  // namespace
}  // namespace http
