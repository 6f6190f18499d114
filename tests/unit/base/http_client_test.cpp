/*
 * Drives HttpClient against FakeModelService, a local server whose handler scripts each exchange,
 * and checks both what reaches the server and what the caller reads back. The tests cover
 * connection reuse across WithTimeout copies, per-request state on a pooled connection, line
 * streaming and its size limit, body limits, cancellation and time limits before and after the
 * head, broken replies, URL redaction in error text, refused header injection and proxy choice.
 * DirectClient sets direct, which the last test shows makes a client ignore its proxy environment.
 */
#include "base/http_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/stop_signal.h"
#include "support/fake_model_service.h"
#include "support/time_scale.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using testsupport::Exchange;
using testsupport::FakeModelService;

// Forces direct connections even when the options carry a proxy environment.
HttpClient DirectClient(HttpClientOptions o = {}) {
  o.direct = true;
  return HttpClient(std::move(o));
}

// Fails the test if the method or URL cannot be parsed, then returns the built request.
HttpRequest Request(std::string method, std::string url, std::string body = {}) {
  auto r = HttpRequest::New(std::move(method), std::move(url), std::move(body));
  EXPECT_TRUE(r) << r.error().Text();
  return *std::move(r);
}

// Reads until the body ends. ReadLine yields a Result holding an optional: an empty optional marks
// the end, and an error is reported as a test failure. In both cases the lines read so far are
// returned.
std::vector<std::string> AllLines(HttpResponse& resp) {
  std::vector<std::string> lines;
  for (;;) {
    auto line = resp.ReadLine();
    EXPECT_TRUE(line) << line.error().Text();
    if (!line || !*line) return lines;
    lines.emplace_back(**line);
  }
}

TEST(HttpClientTest, SendsRequestAndReadsAnswer) {
  FakeModelService svc([](Exchange& ex) {
    ex.Reply(ex.request.method == "POST" ? 201 : 404, "echo:" + ex.request.body, "text/plain");
  });
  auto client = DirectClient();
  auto req = Request("POST", svc.URL() + "/v1/x?a=1", R"({"k":1})");
  req.SetHeader("Content-Type", "application/json");
  req.SetHeader("authorization", "Bearer one");
  // Header names match regardless of case, so this call replaces the first value instead of adding
  // a second header.
  req.SetHeader("Authorization", "Bearer two");  // replaces, whatever the case
  auto resp = client.Do(Context(), std::move(req));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ((*resp)->StatusCode(), 201);
  EXPECT_EQ((*resp)->Header("content-type"), "text/plain");
  std::string body;
  ASSERT_TRUE((*resp)->ReadAll(body));
  EXPECT_EQ(body, R"(echo:{"k":1})");

  auto got = svc.LastRequest();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1/x?a=1");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.Header("Authorization"), "Bearer two");
  // No Expect header is sent, so the body goes out without waiting for a 100 Continue.
  EXPECT_FALSE(got.Header("Expect"));

  auto get = client.Do(Context(), Request("GET", svc.URL() + "/models"));
  ASSERT_TRUE(get);
  EXPECT_EQ((*get)->StatusCode(), 404);
  EXPECT_EQ(svc.LastRequest().method, "GET");
  EXPECT_EQ(svc.LastRequest().body, "");
}

TEST(HttpClientTest, ReusesConnections) {
  FakeModelService svc(testsupport::ReplyWith(200, "ok"));
  auto client = DirectClient();
  // The WithTimeout copy shares the original's connections; alternating between the two still uses
  // one connection, as the check below confirms.
  auto streaming = client.WithTimeout(0ms);  // shares the connections
  for (int i = 0; i < 4; ++i) {
    const HttpClient& c = i % 2 ? streaming : client;
    auto resp = c.Do(Context(), Request("GET", svc.URL() + "/"));
    ASSERT_TRUE(resp);
    std::string body;
    ASSERT_TRUE((*resp)->ReadAll(body));
  }
  EXPECT_EQ(svc.Requests().size(), 4u);
  EXPECT_EQ(svc.Connections(), 1);
}

// One pooled handle carries every request below in turn: what one request set (a method,
// a body, a time limit) must not leak into the next.
TEST(HttpClientTest, EachRequestSendsOnlyItsOwn) {
  FakeModelService svc([](Exchange& ex) {
    if (ex.request.target == "/slow") ex.Pause(testsupport::Scaled(1000ms));
    ex.Reply(200, ex.request.method + ":" + ex.request.body, "text/plain");
  });
  auto client = DirectClient();
  // Both durations pass through Scaled, so the pause on /slow stays twice this limit while a quick
  // reply stays well inside it.
  auto limited = client.WithTimeout(testsupport::Scaled(500ms));  // ample for a quick answer
  struct Case {
    const HttpClient& via;
    std::string method, path, body, answer;
  };
  // HEAD gets an empty body because a HEAD reply carries none. The unlimited /slow case right
  // after the limited one checks that the limit does not stay on the shared connection.
  const Case cases[] = {
      {client, "POST", "/a", R"({"k":1})", "POST:{\"k\":1}"},
      {client, "POST", "/a", "", "POST:"},
      {client, "GET", "/b", "", "GET:"},
      {client, "PUT", "/c", "put body", "PUT:put body"},
      {client, "DELETE", "/c", "", "DELETE:"},
      {client, "HEAD", "/d", "", ""},
      {limited, "POST", "/e", "again", "POST:again"},
      {client, "POST", "/slow", "no limit", "POST:no limit"},
      {client, "GET", "/b", "", "GET:"},
  };
  for (const auto& c : cases) {
    auto resp = c.via.Do(Context(), Request(c.method, svc.URL() + c.path, c.body));
    ASSERT_TRUE(resp) << c.method << " " << c.path << ": " << resp.error().Text();
    std::string body;
    ASSERT_TRUE((*resp)->ReadAll(body)) << c.method << " " << c.path;
    EXPECT_EQ(body, c.answer) << c.method << " " << c.path;
    const auto got = svc.LastRequest();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, c.path);
    EXPECT_EQ(got.body, c.body) << c.method << " " << c.path;
  }
  // All nine requests, through both clients, went over a single connection.
  EXPECT_EQ(svc.Connections(), 1);

  // And the other way round: a limit set after an unlimited request still holds.
  auto late = limited.Do(Context(), Request("POST", svc.URL() + "/slow", "x"));
  // The limited client times out on /slow even though the request before it on that connection had
  // no limit.
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().IsDeadlineExceeded()) << late.error().Text();
}

// firstRead holds back the rest of the stream until the client has read the first line, so
// ReadLine must return a line without waiting for the body to end. The expected lines show that
// \r\n and \n both end a line, that a line split across sends is joined, that an empty line is
// kept, and that a last line without a newline is still returned.
TEST(HttpClientTest, HandsOverLinesAsTheyArrive) {
  StopSignal firstRead;
  FakeModelService svc([&](Exchange& ex) {
    ex.StartChunked(200, "text/event-stream");
    ex.Send("one\r\n");
    firstRead.Wait();  // the second line exists only after the reader saw the first
    ex.Send("tw");
    ex.Send("o\n\nthree");
  });
  auto resp = DirectClient().Do(Context(), Request("GET", svc.URL() + "/s"));
  ASSERT_TRUE(resp);
  auto first = (*resp)->ReadLine();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "one");
  firstRead.Raise();
  EXPECT_EQ(AllLines(**resp), (std::vector<std::string>{"two", "", "three"}));
}

TEST(HttpClientTest, LineLimit) {
  // Exactly 1 << 20 = 1048576 bytes, the longest line accepted. The next line is one byte longer
  // and fails, so the line after it is never reached.
  const std::string exact(1 << 20, 'a');
  FakeModelService svc([&](Exchange& ex) {
    ex.StartChunked(200, "text/plain");
    ex.Send(exact + "\n");
    ex.Send(exact + "b\nnever\n");
  });
  auto resp = DirectClient().Do(Context(), Request("GET", svc.URL() + "/"));
  ASSERT_TRUE(resp);
  auto ok = (*resp)->ReadLine();
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->size(), exact.size());
  auto tooLong = (*resp)->ReadLine();
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Text(), "line longer than 1048576 bytes");
}

// ReadAll fails once the body passes maxBodyBytes but keeps what it read in body: at least the
// limit, all of it 'x'. The 500 status alone does not fail Do.
TEST(HttpClientTest, BodyLimitKeepsWhatWasRead) {
  FakeModelService svc(testsupport::ReplyWith(500, std::string(5000, 'x')));
  auto resp = DirectClient({.maxBodyBytes = 1000}).Do(Context(), Request("GET", svc.URL() + "/"));
  ASSERT_TRUE(resp);
  std::string body;
  auto read = (*resp)->ReadAll(body);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(), "response body larger than 1000 bytes");
  EXPECT_GE(body.size(), 1000u);
  EXPECT_EQ(body.find_first_not_of('x'), std::string::npos);
}

TEST(HttpClientTest, CancellationEndsAWaitingRequest) {
  FakeModelService svc([](Exchange& ex) { ex.Stall(); });
  Context ctx = Context::Background().WithCancel();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(30ms);
    ctx.Cancel();
  });
  // The query carries a key, but the error text names the method as Post and quotes the URL
  // without its query.
  auto resp = DirectClient().Do(ctx, Request("POST", svc.URL() + "/chat?key=SECRET", "{}"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), "Post \"" + svc.URL() + "/chat\": context canceled");
  EXPECT_TRUE(resp.error().IsCanceled());
}

TEST(HttpClientTest, CancellationEndsABodyRead) {
  FakeModelService svc([](Exchange& ex) {
    ex.StartChunked(200, "text/event-stream");
    ex.Send("first\n");
    ex.Stall();
  });
  Context ctx = Context::Background().WithCancel();
  auto resp = DirectClient().Do(ctx, Request("GET", svc.URL() + "/"));
  ASSERT_TRUE(resp);
  auto first = (*resp)->ReadLine();
  ASSERT_TRUE(first && *first);
  // Cancelling after the head has arrived ends a ReadLine that is blocked on the stalled body.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(30ms);
    ctx.Cancel();
  });
  auto next = (*resp)->ReadLine();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().Text(), "context canceled");
}

TEST(HttpClientTest, TimeLimitCoversTheBody) {
  FakeModelService svc([](Exchange& ex) {
    ex.StartChunked(200, "text/plain");
    ex.Send("partial");
    ex.Stall();
  });
  // The limit also covers the body: the head arrives in time, then ReadAll fails with a deadline
  // error and keeps the partial text.
  const auto limit = testsupport::Scaled(150ms);
  auto resp = DirectClient({.timeout = limit}).Do(Context(), Request("GET", svc.URL() + "/"));
  ASSERT_TRUE(resp);
  std::string body;
  auto read = (*resp)->ReadAll(body);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().IsDeadlineExceeded()) << read.error().Text();
  EXPECT_EQ(body, "partial");

  // The same limit before the head has arrived.
  svc.SetHandler([](Exchange& ex) { ex.Stall(); });
  auto waiting = DirectClient({.timeout = limit}).Do(Context(), Request("GET", svc.URL() + "/"));
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(waiting.error().IsDeadlineExceeded()) << waiting.error().Text();
}

TEST(HttpClientTest, BrokenAnswersAreErrors) {
  FakeModelService svc([](Exchange& ex) {
    if (ex.request.target == "/garbage") {
      ex.WriteRaw("this is not HTTP at all\r\n\r\n");
    } else if (ex.request.target == "/drop-head") {
      ex.Drop();
    } else {
      ex.StartChunked(200, "text/plain");
      ex.Send("line\n");
      ex.Drop();
    }
  });
  auto client = DirectClient();
  for (const char* path : {"/garbage", "/drop-head"}) {
    auto resp = client.Do(Context(), Request("GET", svc.URL() + path));
    // A reply that is not HTTP, and a connection dropped before any head, both fail Do with an
    // error prefixed by the method and the URL.
    ASSERT_FALSE(resp) << path;
    EXPECT_TRUE(resp.error().Text().starts_with("Get \"" + svc.URL() + path + "\": "))
        << resp.error().Text();
  }
  auto resp = client.Do(Context(), Request("GET", svc.URL() + "/drop-body"));
  ASSERT_TRUE(resp);
  auto first = (*resp)->ReadLine();
  ASSERT_TRUE(first && *first);
  // When the connection drops mid-body, the line already sent is still read, and the next ReadLine
  // fails instead of reporting a normal end.
  EXPECT_FALSE((*resp)->ReadLine());
}

TEST(HttpClientTest, ErrorsNeverQuoteTheQuery) {
  // Takes the port of a server that is then destroyed, so connecting to it fails.
  int port;
  {
    FakeModelService gone(nullptr);
    port = gone.Port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/m:gen?key=SECRET";
  auto resp = DirectClient().Do(Context(), Request("POST", url, "{}"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Text().starts_with("Post \"http://127.0.0.1:" + std::to_string(port) +
                                              "/m:gen\": "))
      << resp.error().Text();
  EXPECT_EQ(resp.error().Text().find("SECRET"), std::string::npos);

  // An unparseable URL fails in HttpRequest::New, and the error quotes the URL with its query
  // removed.
  auto bad = HttpRequest::New("GET", "http://[::1/x?key=SECRET");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("parse \"http://[::1/x\": ")) << bad.error().Text();

  // The URL parses, but its scheme is rejected when Do runs.
  auto ftp = DirectClient().Do(Context(), Request("GET", "ftp://host/x?key=SECRET"));
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().Text(), "Get \"ftp://host/x\": unsupported protocol scheme \"ftp\"");
}

// A value with a line break would end its header line and start one of its own choosing.
TEST(HttpClientTest, HeaderValuesNeverAddLines) {
  FakeModelService svc([](Exchange& ex) { ex.Reply(200, "{}"); });
  // CR LF, a bare LF, a bare CR and an embedded NUL each make Do refuse the request before
  // anything is sent, which the empty Requests list confirms.
  const std::string values[] = {"k\r\nX-Injected: 1", "k\nX-Injected: 1", "k\rX",
                                std::string("k\0X", 3)};
  for (const std::string& value : values) {
    auto req = Request("GET", svc.URL() + "/models");
    req.SetHeader("Authorization", "Bearer " + value);
    auto resp = DirectClient().Do(Context(), std::move(req));
    ASSERT_FALSE(resp);
    EXPECT_EQ(
        resp.error().Text(),
        "Get \"" + svc.URL() + "/models\": header \"Authorization\" holds a line break or NUL");
  }
  EXPECT_TRUE(svc.Requests().empty());
}

TEST(HttpClientTest, RedactURL) {
  EXPECT_EQ(RedactURL("https://h/p?key=1#f"), "https://h/p");
  // A password becomes xxxxx; a user name on its own is treated as a token and masked the same
  // way.
  EXPECT_EQ(RedactURL("http://u:pw@h:1/p"), "http://u:xxxxx@h:1/p");
  EXPECT_EQ(RedactURL("http://u@h/p"), "http://xxxxx@h/p");  // a bare token
  // The @ here is in the path, not in user info, so nothing is masked.
  EXPECT_EQ(RedactURL("http://h/a@b:c"), "http://h/a@b:c");
}

TEST(HttpClientTest, ProxyIsUsedOrBypassed) {
  FakeModelService proxy(testsupport::ReplyWith(200, "via proxy", "text/plain"));
  FakeModelService upstream(testsupport::ReplyWith(200, "direct", "text/plain"));
  // Only httpProxy is set, so plain http URLs go through the proxy unless noProxy lists their
  // host.
  ProxyEnvironment env{.httpProxy = proxy.URL(), .httpsProxy = "", .noProxy = "skip.localhost"};
  auto fetch = [](const HttpClient& c, const std::string& url) {
    auto resp = c.Do(Context(), Request("GET", url));
    if (!resp) return resp.error().Text();
    std::string body;
    (void)(*resp)->ReadAll(body);
    return body;
  };
  HttpClient viaEnv({.proxyEnvironment = env});
  EXPECT_EQ(fetch(viaEnv, "http://models.test:9/v1/models"), "via proxy");
  // A proxied request carries the absolute URL as its request target.
  EXPECT_EQ(proxy.LastRequest().target, "http://models.test:9/v1/models");
  // Loopback targets never use the proxy; NO_PROXY entries neither.
  EXPECT_EQ(fetch(viaEnv, upstream.URL() + "/x"), "direct");
  EXPECT_EQ(fetch(viaEnv, "http://skip.localhost:" + std::to_string(upstream.Port()) + "/x"),
            "direct");
  // A direct client ignores the proxy altogether: *.localhost resolves to loopback.
  std::string localName = "http://api.localhost:" + std::to_string(upstream.Port()) + "/x";
  // api.localhost is neither a loopback address nor listed in noProxy, so the proxying client
  // still sends it to the proxy.
  EXPECT_EQ(fetch(viaEnv, localName), "via proxy");
  EXPECT_EQ(fetch(HttpClient({.direct = true, .proxyEnvironment = env}), localName), "direct");
}

}  // namespace
}  // namespace base
