// Headers, URL pieces and the recorder: the small parts under the handlers.
#include "http/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/headers.h"
#include "http/url.h"
#include "request_builder.h"

namespace http {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Get returns the first value added. Set replaces every value under any spelling of the name,
// keeping the first entry's position and spelling, so the second value added under "vary"
// disappears.
TEST(HeadersTest, NamesIgnoreCaseAndSetReplacesEveryValue) {
  Headers h;
  h.Add("Vary", "Origin");
  h.Add("Content-Type", "text/plain");
  h.Add("vary", "Accept");
  EXPECT_EQ(h.Get("VARY"), "Origin");
  EXPECT_THAT(h.Values("Vary"), ElementsAre("Origin", "Accept"));
  h.Set("VARY", "x");
  EXPECT_THAT(h, ElementsAre(Pair("Vary", "x"), Pair("Content-Type", "text/plain")));
  h.Del("content-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("Missing"), "");
}

// Only whole comma-separated tokens match, ignoring case, so "Upgraded" is no match and an empty
// list has none.
TEST(HeadersTest, HasTokenReadsCommaSeparatedLists) {
  EXPECT_TRUE(HasToken("keep-alive, Upgrade", "upgrade"));
  EXPECT_TRUE(HasToken("Upgrade", "upgrade"));
  EXPECT_FALSE(HasToken("keep-alive, Upgraded", "upgrade"));
  EXPECT_FALSE(HasToken("", "upgrade"));
}

TEST(UrlTest, ParseTargetSplitsAndDecodes) {
  // For an origin-form target, the path is decoded, the query stays raw and there is no authority.
  auto t = ParseTarget("/api/%73tatus?x=%41&y");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/api/status");
  EXPECT_EQ(t->rawQuery, "x=%41&y");
  EXPECT_EQ(t->authority, "");

  // The absolute form yields the authority, and a missing path becomes "/".
  t = ParseTarget("http://localhost:8090/a%20b?q=1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/a b");
  EXPECT_EQ(t->authority, "localhost:8090");

  t = ParseTarget("http://localhost:8090");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/");

  // Bad or truncated escapes, a target without a leading slash and the asterisk form are all
  // rejected.
  EXPECT_FALSE(ParseTarget("/bad%zz"));
  EXPECT_FALSE(ParseTarget("/bad%4"));
  EXPECT_FALSE(ParseTarget("relative"));
  EXPECT_FALSE(ParseTarget("*"));
}

TEST(UrlTest, QueryValuesAreDecodedAndMalformedPairsSkipped) {
  // '+' decodes to a space and %21 to '!'. The empty pair is skipped, a key with no '=' gets an
  // empty value, the pair with a bad escape is dropped, and repeated keys stay in order.
  EXPECT_THAT(ParseQuery("a=1&b=x+y%21&&c&bad=%zz&a=2"),
              ElementsAre(Pair("a", "1"), Pair("b", "x y!"), Pair("c", ""), Pair("a", "2")));
  const Request r = testing::MakeRequest("GET", "/x?limit=5&name=a%20b&limit=9");
  // Query returns the first of the repeated values.
  EXPECT_EQ(r.Query("limit"), "5");
  EXPECT_EQ(r.Query("name"), "a b");
  EXPECT_EQ(r.Query("none"), "");
}

TEST(UrlTest, EscapePathKeepsSeparatorsAndEscapesTheRest) {
  // ü is the two UTF-8 bytes C3 BC; '/' is kept while '?', '#' and '%' are escaped.
  EXPECT_EQ(EscapePath("/a b/ü?#%"), "/a%20b/%C3%BC%3F%23%25");
  EXPECT_EQ(EscapePath("/api/config/providers/x-1_~.:@"), "/api/config/providers/x-1_~.:@");
}

}  // namespace
}  // namespace http
