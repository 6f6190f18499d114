/*
 * Exercises the request multiplexer directly with ResponseRecorder and built requests, with no
 * sockets involved. The CleanPath cases fix how paths are normalized, and the routing cases fix
 * which registered pattern wins. The remaining tests cover the plain 404, the 301 redirect to a
 * cleaned path, and the fatal errors on bad registration.
 */
#include "http/mux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/response_recorder.h"
#include "request_builder.h"

namespace http {
namespace {

TEST(CleanPathTest, CleansAsPathCleanAndKeepsTrailingSlash) {
  // Empty or relative input gains a leading slash, and doubled slashes and dot segments collapse.
  // A .. never climbs above the root, and a trailing slash survives only when the input ended in
  // one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"},
      {"", "/"},
      {"/api/status", "/api/status"},
      {"/api/status/", "/api/status/"},
      {"//api//status", "/api/status"},
      {"/api/./status", "/api/status"},
      {"/api/x/../status", "/api/status"},
      {"/../../status", "/status"},
      {"/api/..", "/"},
      {"/api/.", "/api"},
      {"/a/b/../", "/a/"},
      {"api", "/api"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

// Each route answers with its own name, so the winner is visible.
Handler Named(std::string name) {
  // name is captured by value, so each handler owns its own copy.
  return [name](const Request&, ResponseWriter& w) { w.Write(name); };
}

TEST(ServeMuxTest, MatchesExactPathsSubtreesAndTheLongestEntry) {
  ServeMux mux;
  mux.Handle("/", Named("root"));
  mux.Handle("/api/status", Named("status"));
  mux.Handle("/api/config/providers", Named("providers"));
  mux.Handle("/api/config/providers/", Named("provider-tree"));
  mux.Handle("/api/", Named("api-tree"));
  mux.Handle("/api/config/providers/special", Named("special"));

  // A pattern without a trailing slash matches only its exact path, a pattern ending in '/'
  // matches its whole subtree, and the longest match wins. So /api goes to root because /api/ does
  // not cover it, and special/x falls back to provider-tree because special is exact. The query is
  // ignored, and the path is matched after %73 is decoded.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "root"},
      {"/api/status", "status"},
      {"/api/status?x=1", "status"},
      {"/api/status/", "api-tree"},
      {"/api/statusx", "api-tree"},
      {"/api/config/providers", "providers"},
      {"/api/config/providers/", "provider-tree"},
      {"/api/config/providers/openai", "provider-tree"},
      {"/api/config/providers/special", "special"},
      {"/api/config/providers/special/x", "provider-tree"},
      {"/api", "root"},
      {"/index.html", "root"},
      {"/api/%73tatus", "status"},
  };
  for (const auto& [target, want] : cases) {
    ResponseRecorder rec;
    mux.ServeHTTP(testing::MakeRequest("GET", target), rec);
    // The handlers only write, so 200 is the implied status.
    EXPECT_EQ(rec.status, 200) << target;
    EXPECT_EQ(rec.body, want) << target;
  }
}

TEST(ServeMuxTest, UnmatchedPathsGetThePlain404) {
  ServeMux mux;
  mux.Handle("/api/status", Named("status"));
  ResponseRecorder rec;
  mux.ServeHTTP(testing::MakeRequest("POST", "/nothing"), rec);
  EXPECT_EQ(rec.status, 404);
  EXPECT_EQ(rec.body, "404 page not found\n");
  EXPECT_EQ(rec.HeaderMap().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rec.HeaderMap().Get("X-Content-Type-Options"), "nosniff");
}

TEST(ServeMuxTest, UncleanPathsAreRedirectedToTheirCleanForm) {
  ServeMux mux;
  bool ran = false;
  mux.Handle("/", [&](const Request&, ResponseWriter&) { ran = true; });
  struct Case {
    std::string method, target, location;
    bool htmlBody;
  };
  // The query keeps its raw escapes in Location, and the POST case gets the redirect with an empty
  // body.
  const std::vector<Case> cases = {
      {"GET", "//api//status", "/api/status", true},
      {"GET", "/api/./status?x=1&y=%20", "/api/status?x=1&y=%20", true},
      {"POST", "/a/../b", "/b", false},
      {"GET", "/a/..//x%20y", "/x%20y", true},
  };
  for (const auto& c : cases) {
    ResponseRecorder rec;
    mux.ServeHTTP(testing::MakeRequest(c.method, c.target), rec);
    EXPECT_EQ(rec.status, 301) << c.target;
    EXPECT_EQ(rec.HeaderMap().Get("Location"), c.location) << c.target;
    if (c.htmlBody) {
      std::string href = c.location;
      // The HTML body escapes the query's '&' as &amp;, and each location here has at most one.
      if (auto amp = href.find('&'); amp != std::string::npos) href.replace(amp, 1, "&amp;");
      EXPECT_EQ(rec.body, "<a href=\"" + href + "\">Moved Permanently</a>.\n\n");
    } else {
      EXPECT_EQ(rec.body, "");
    }
  }
  // Redirects are answered before the handler would run.
  EXPECT_FALSE(ran);
}

TEST(ServeMuxDeathTest, RepeatedPatternIsAProgrammingError) {
  ServeMux mux;
  mux.Handle("/x", Named("x"));
  // Registering the same pattern twice, or a pattern without a leading slash, ends the process
  // with that message.
  EXPECT_DEATH(mux.Handle("/x", Named("again")), "repeated pattern /x");
  EXPECT_DEATH(mux.Handle("x", Named("relative")), "pattern x");
}

}  // namespace
}  // namespace http
