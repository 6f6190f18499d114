/*
 * Checks the redaction helpers that hide credentials in endpoint URLs and text, and the escaper
 * for path components. RedactEndpoint masks secret parts of a URL with xxxxx. Secrets, built from
 * a key and an endpoint, scrubs both the masked URL form and the raw secret pieces from strings
 * and errors.
 */
#include "vlm/redact.h"

#include <gtest/gtest.h>

#include "vlm/escape.h"

namespace vlm::detail {
namespace {

TEST(RedactTest, EndpointsAreShownWithoutTheirCredentials) {
  struct Case {
    const char* url;
    const char* shown;
  };
  // The rules shown here are these. A lone userinfo token is masked whole, while with
  // user:password only the password is masked. The last @ before the host splits the userinfo.
  // Every query value, bare flag and fragment becomes xxxxx, but an empty value stays empty, and a
  // URL without a scheme still has its query masked.
  for (const Case& c : {
           Case{"https://api.example.com/v1", "https://api.example.com/v1"},
           Case{"https://u:pw@h:8/v1", "https://u:xxxxx@h:8/v1"},
           Case{"https://tok3n@h/v1", "https://xxxxx@h/v1"},
           Case{"https://u:@h/v1", "https://u:xxxxx@h/v1"},
           Case{"https://a@b:c@h/v1", "https://a@b:xxxxx@h/v1"},
           Case{"http://h/v1?key=k1&api-version=2024&flag&empty=",
                "http://h/v1?key=xxxxx&api-version=xxxxx&xxxxx&empty="},
           Case{"http://h/v1#frag", "http://h/v1#xxxxx"},
           Case{"http://h/path@x/v1", "http://h/path@x/v1"},  // an "@" in the path is no userinfo
           Case{"h:1/v1?k=v", "h:1/v1?k=xxxxx"},
       }) {
    EXPECT_EQ(RedactEndpoint(c.url), c.shown) << c.url;
  }
}

TEST(RedactTest, SecretsLeaveNoTrace) {
  const Secrets secrets("sk-key", "http://user:pw-123@h/v1?key=q-456#f-789");
  // A full endpoint inside a message is shown in its masked URL form.
  EXPECT_EQ(secrets("Post \"http://user:pw-123@h/v1?key=q-456#f-789/chat/completions\": refused"),
            "Post \"http://user:xxxxx@h/v1?key=xxxxx#xxxxx/chat/completions\": refused");
  // Loose occurrences of the key, the password, the query value and the fragment each become
  // [redacted].
  EXPECT_EQ(secrets("echo: Bearer sk-key pw-123 /v1?key=q-456 f-789"),
            "echo: Bearer [redacted] [redacted] /v1?key=[redacted] [redacted]");
  // Redacting an error rewrites its text and keeps its deadline kind.
  const base::Error e = secrets(base::Error("late: pw-123", base::ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(e.Text(), "late: [redacted]");
  EXPECT_TRUE(e.IsDeadlineExceeded());
  // A key that "[redacted]" itself holds is replaced once per occurrence, not forever.
  EXPECT_EQ(Redact("a-d-a", "d"), "a-[redacted]-a");
  // With key e, each of the three letters becomes one marker, and the e inside each marker is left
  // alone.
  EXPECT_EQ(Secrets("e", "http://h")("eee"), "[redacted][redacted][redacted]");
}

TEST(RedactTest, AComponentCannotLeaveItsSegment) {
  // Letters, digits, hyphen, dot, underscore and tilde pass through. Slash, ?, =, #, space, %, CR,
  // LF and high bytes become uppercase %XX, so a model name cannot add path segments or a query.
  EXPECT_EQ(EscapeComponent("gemini-2.0-flash_x.1~"), "gemini-2.0-flash_x.1~");
  EXPECT_EQ(EscapeComponent("../../x"), "..%2F..%2Fx");
  EXPECT_EQ(EscapeComponent("x?key=A#"), "x%3Fkey%3DA%23");
  EXPECT_EQ(EscapeComponent("a b%\r\n\xff"), "a%20b%25%0D%0A%FF");
}

}  // namespace
}  // namespace vlm::detail
