#include "http/reply_head.h"

#include <gtest/gtest.h>

#include <string>

namespace http::detail {
namespace {

// Values set by handlers can carry bytes from outside: none may start a field or a reply
// of its own, and a name that is not a token is left out rather than written.
TEST(ReplyHeadTest, WritesOnlyWhatCannotSplitTheReply) {
  Headers h;
  h.Add("Content-Type", "text/plain");
  h.Add("X-Note",
        "a\r\nSet-Cookie: x=1\tb\x7f"
        "c");
  h.Add("Bad Name", "dropped");
  h.Add("X:Colon", "dropped");
  h.Add("", "dropped");
  EXPECT_EQ(ReplyHead(200, h),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/plain\r\n"
            "X-Note: a  Set-Cookie: x=1\tb c\r\n"
            "\r\n");
}

TEST(ReplyHeadTest, StatusLineAndWhichRepliesHaveABody) {
  const Headers none;
  struct Case {
    int status;
    std::string line;
    bool body;
  };
  for (const Case& c :
       {Case{101, "HTTP/1.1 101 Switching Protocols\r\n", false},
        Case{204, "HTTP/1.1 204 No Content\r\n", false},
        Case{304, "HTTP/1.1 304 Not Modified\r\n", false},
        Case{404, "HTTP/1.1 404 Not Found\r\n", true}, Case{299, "HTTP/1.1 299 \r\n", true}}) {
    EXPECT_EQ(ReplyHead(c.status, none), c.line + "\r\n") << c.status;
    EXPECT_EQ(BodyAllowed(c.status), c.body) << c.status;
  }
}

}  // namespace
}  // namespace http::detail
