/*
 * Tests the CORS middleware and IsLoopbackOrigin by calling a wrapped handler directly with built
 * requests and a ResponseRecorder. A table of Host, Origin and method combinations checks three
 * outcomes: the request reaches the handler, the middleware refuses it with 403 before the handler
 * runs, or the middleware answers a preflight with 204 itself. Further cases check that
 * Access-Control-Allow-Origin names only a loopback http origin on this server's port, even when
 * the route sets a wildcard. They also check that an absolute-form target is judged by its own
 * authority.
 */
#include "http/safety.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/response_recorder.h"
#include "request_builder.h"

namespace http {
namespace {

struct SafetyCase {
  std::string name;
  std::string method;
  std::string host;    // "-": no Host header
  std::string origin;  // "-": no Origin header
  int status;          // 0: the handler runs
  // Expected Access-Control-Allow-Origin value. Empty means the header must be absent, which the
  // Has check below enforces.
  std::string allowOrigin = "";
};

TEST(CorsMiddlewareTest, RefusesForeignHostsAndForeignWritesAndNamesOnlyLoopbackOrigins) {
  // Read together, the rows show two rules. A GET with a foreign Origin still runs but names no
  // origin. POST, DELETE and OPTIONS carrying any Origin other than plain-http loopback on the
  // Host's port get 403, while the same methods with no Origin pass.
  const std::vector<SafetyCase> cases = {
      {"curl without Origin", "GET", "127.0.0.1:8090", "-", 0},
      {"script POST without Origin", "POST", "127.0.0.1:8090", "-", 0},
      {"localhost without port", "GET", "localhost", "-", 0},
      {"localhost in capitals", "GET", "LOCALHOST:8090", "-", 0},
      {"IPv6 loopback", "GET", "[::1]:8090", "-", 0},
      {"dashboard POST", "POST", "localhost:8090", "http://localhost:8090", 0,
       "http://localhost:8090"},
      {"dashboard by address", "POST", "127.0.0.1:8090", "http://127.0.0.1:8090", 0,
       "http://127.0.0.1:8090"},
      {"dashboard over IPv6", "POST", "[::1]:8090", "http://[::1]:8090", 0, "http://[::1]:8090"},
      {"foreign page reading", "GET", "127.0.0.1:8090", "https://evil.example", 0},
      {"rebound name", "GET", "evil.example:8090", "-", 403},
      {"loopback-looking name", "GET", "127.0.0.1.evil.example", "-", 403},
      {"localhost subdomain", "GET", "localhost.evil.example:8090", "-", 403},
      {"bad port", "GET", "localhost:80x", "-", 403},
      {"no Host", "GET", "-", "-", 403},
      {"foreign page POST", "POST", "127.0.0.1:8090", "https://evil.example", 403},
      {"file page POST", "POST", "127.0.0.1:8090", "null", 403},
      {"other local port POST", "POST", "127.0.0.1:8090", "http://localhost:3000", 403},
      {"https loopback POST", "POST", "127.0.0.1:8090", "https://localhost:8090", 403},
      {"foreign DELETE", "DELETE", "127.0.0.1:8090", "http://evil.example", 403},
      {"foreign preflight", "OPTIONS", "127.0.0.1:8090", "http://evil.example", 403},
      {"preflight", "OPTIONS", "127.0.0.1:8090", "-", 204},
      {"dashboard preflight", "OPTIONS", "127.0.0.1:8090", "http://127.0.0.1:8090", 204,
       "http://127.0.0.1:8090"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool ran = false;
    const Handler h = corsMiddleware([&](const Request&, ResponseWriter& w) {
      ran = true;
      w.Write("ok");
    });
    Request r = testing::MakeRequest(c.method, "/api/action");
    // Both the header and r.host are changed together, because MakeRequest filled both and the
    // transport would keep them in step.
    if (c.host == "-") {
      r.headers.Del("Host");
      r.host.clear();
    } else {
      r.headers.Set("Host", c.host);
      r.host = c.host;
    }
    if (c.origin != "-") r.headers.Add("Origin", c.origin);
    ResponseRecorder rec;
    h(r, rec);
    // ran proves the handler was reached exactly for the status-0 rows; refusals and preflights
    // must never call it.
    EXPECT_EQ(ran, c.status == 0);
    const Headers& got = rec.HeaderMap();
    // Refusals carry a "forbidden: " text and no Allow-Origin, so the remaining CORS fields are
    // checked only for replies that were let through.
    if (c.status == 403) {
      EXPECT_EQ(rec.status, 403);
      EXPECT_THAT(rec.body, ::testing::StartsWith("forbidden: "));
      EXPECT_FALSE(got.Has("Access-Control-Allow-Origin"));
      continue;
    }
    EXPECT_EQ(rec.status, c.status == 0 ? 200 : c.status);
    EXPECT_EQ(rec.body, c.status == 0 ? "ok" : "");
    EXPECT_EQ(got.Get("Access-Control-Allow-Origin"), c.allowOrigin);
    EXPECT_EQ(got.Has("Access-Control-Allow-Origin"), !c.allowOrigin.empty());
    // Every reply that is let through, from the handler or a preflight, gets the same fixed method
    // and header lists. It also gets Vary: Origin, since the Allow-Origin value depends on the
    // request's Origin.
    EXPECT_EQ(got.Get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(got.Get("Access-Control-Allow-Headers"), "Content-Type, Authorization");
    EXPECT_EQ(got.Get("Vary"), "Origin");
  }
}

// The route overwrites the CORS fields with a wildcard. For a flush, a write and an empty reply
// alike, Allow-Origin must still end up as the middleware's own choice, while the route's
// Allow-Methods survives.
TEST(CorsMiddlewareTest, ARouteCannotOpenItsRepliesToEveryOrigin) {
  const Handler route = corsMiddleware([](const Request& r, ResponseWriter& w) {
    w.Header().Set("Access-Control-Allow-Origin", "*");
    w.Header().Set("Access-Control-Allow-Methods", "GET, PUT, OPTIONS");
    if (r.path == "/stream") {
      w.Flush();
    } else if (r.path == "/write") {
      w.Write("x");
    }  // "/silent" writes nothing at all
  });
  for (const std::string path : {"/stream", "/write", "/silent"}) {
    SCOPED_TRACE(path);
    struct Want {
      std::string origin;  // "-": none sent
      std::string allowed;
    };
    for (const Want& want : {Want{"-", ""}, Want{"https://evil.example", ""},
                             Want{"http://localhost:8090", "http://localhost:8090"}}) {
      Request r = testing::MakeRequest("GET", path);
      if (want.origin != "-") r.headers.Add("Origin", want.origin);
      ResponseRecorder rec;
      route(r, rec);
      // wroteHeader is expected even for "/silent", so the head is written once the route returns
      // without writing, and the middleware's rule applies there too.
      EXPECT_TRUE(rec.wroteHeader);
      EXPECT_EQ(rec.HeaderMap().Get("Access-Control-Allow-Origin"), want.allowed) << want.origin;
      EXPECT_EQ(rec.HeaderMap().Get("Access-Control-Allow-Methods"), "GET, PUT, OPTIONS");
    }
  }
}

// The target names a foreign authority, which the transport copies into r.host. The loopback Host
// header that MakeRequest added does not rescue it.
TEST(CorsMiddlewareTest, AbsoluteTargetsAreJudgedByTheirAuthority) {
  bool ran = false;
  const Handler h = corsMiddleware([&](const Request&, ResponseWriter&) { ran = true; });
  Request r = testing::MakeRequest("GET", "http://evil.example/api/status");
  r.host = "evil.example";  // as the transport sets it for the absolute form
  ResponseRecorder rec;
  h(r, rec);
  EXPECT_EQ(rec.status, 403);
  EXPECT_FALSE(ran);
}

// The origin must be plain http with no path and an explicit port equal to the Host's, and an
// empty Host never matches. The loopback spelling may differ between the two, as localhost against
// 127.0.0.1.
TEST(LoopbackOriginTest, NeedsThisServersPort) {
  EXPECT_TRUE(IsLoopbackOrigin("http://localhost:41234", "127.0.0.1:41234"));
  EXPECT_TRUE(IsLoopbackOrigin("http://[::1]:8090", "[::1]:8090"));
  EXPECT_FALSE(IsLoopbackOrigin("http://localhost:8090", "127.0.0.1:41234"));
  EXPECT_FALSE(IsLoopbackOrigin("http://localhost:8090/", "127.0.0.1:8090"));
  EXPECT_FALSE(IsLoopbackOrigin("http://localhost", "127.0.0.1:8090"));
  EXPECT_FALSE(IsLoopbackOrigin("http://localhost:8090", ""));
}

}  // namespace
}  // namespace http
