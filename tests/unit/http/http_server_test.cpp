/*
 * Runs a real server on a loopback port through ServerFixture and drives it with CurlClient or
 * RawConn, so each test checks what crosses the socket: request parsing, keep-alive, chunked
 * streaming, limits and timeouts, connection and memory caps, shutdown and hang-up cancellation.
 * Handlers run on server threads, so anything they record is guarded by a mutex, atomic, latch or
 * promise before the test thread reads it. Latches also fix the order of events, such as holding a
 * handler between two flushes until the client has seen the first. The last test puts the loopback
 * safety middleware and the multiplexer in front of the same wire path.
 */
#include "http/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

#include "base/log.h"
#include "curl_client.h"
#include "http/mux.h"
#include "http/replies.h"
#include "http/safety.h"
#include "raw_conn.h"
#include "server_fixture.h"

namespace http {
namespace {

using testing::CurlClient;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::RawConn;
using testing::ServerFixture;
using ::testing::StartsWith;

using namespace std::chrono_literals;

TEST(HttpServerTest, HandsTheWholeRequestToTheHandlerAndKeepsTheConnection) {
  // The handler runs on a server thread; the mutex makes its copy into seen visible to the test
  // thread before the checks below.
  std::mutex mu;
  Request seen;
  ServerFixture f([&](const Request& r, ResponseWriter& w) {
    {
      std::lock_guard lock(mu);
      seen = r;
    }
    w.Header().Set("Content-Type", "text/plain");
    // Echoing a request header back lets the reply prove the handler saw the client's X-Test
    // value.
    w.Header().Set("X-Echo", std::string(r.headers.Get("X-Test")));
    w.WriteHeader(201);
    w.Write("got ");
    w.Write(r.body);
  });
  CurlClient curl;
  // The target has a percent-escape in the path and an encoded space in the query, so the checks
  // can tell the raw target apart from the decoded path and query value.
  auto first = curl.Fetch(f.Url("/api/%73tatus?limit=5&x=a%20b"), "POST", "hello",
                          {"X-Test: one", "Content-Type: application/json"});
  ASSERT_EQ(first.code, CURLE_OK);
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(first.body, "got hello");
  EXPECT_EQ(first.headers.Get("X-Echo"), "one");
  // The body is "got " (4 bytes) plus "hello" (5 bytes), so the server fills in a Content-Length
  // of 9 from the buffered writes.
  EXPECT_EQ(first.headers.Get("Content-Length"), "9");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/api/%73tatus?limit=5&x=a%20b");
    EXPECT_EQ(seen.path, "/api/status");
    EXPECT_EQ(seen.Query("x"), "a b");
    // The Host the client sent and the local address both equal the listening address.
    EXPECT_EQ(seen.host, f.server().Addr());
    EXPECT_EQ(seen.localAddr, f.server().Addr());
    EXPECT_THAT(seen.remoteAddr, MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
    EXPECT_EQ(seen.headers.Get("content-type"), "application/json");
    // The request context is still live while the client stays connected.
    EXPECT_FALSE(seen.context.Done());
  }

  // No body this time, so the handler writes only "got "; a newConnections of 0 shows the
  // kept-alive socket was reused.
  auto second = curl.Fetch(f.Url("/again"));
  EXPECT_EQ(second.status, 201);
  EXPECT_EQ(second.body, "got ");
  EXPECT_EQ(second.newConnections, 0) << "keep-alive connection reused";

  // For HEAD the handler still writes "got ", so Content-Length reports 4 while no body bytes are
  // sent.
  auto head = curl.Fetch(f.Url("/head"), "HEAD");
  EXPECT_EQ(head.status, 201);
  EXPECT_EQ(head.headers.Get("Content-Length"), "4");
  EXPECT_EQ(head.body, "");
}

// The fields as sent (names, order, repeats), chunked bodies and HTTP/1.0, read from the wire.
TEST(HttpServerTest, ReadsRequestsAsSent) {
  std::mutex mu;
  Request seen;
  ServerFixture f([&](const Request& r, ResponseWriter& w) {
    std::lock_guard lock(mu);
    seen = r;
    w.Write("ok");
  });
  struct Case {
    std::string request;
    std::string proto, body;
    std::vector<std::pair<std::string, std::string>> fields;
    bool keepsConnection;
  };
  // First case: chunk sizes 3 and 2 give "abcde", the ;ext=1 chunk extension is dropped, and the
  // trailer field is appended after the head fields. Second case: names keep their sent case and
  // repeats stay separate entries, while spaces around values are trimmed. Third case: an HTTP/1.0
  // request without keep-alive gets Connection: close.
  const Case cases[] = {
      {"POST /c HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n",
       "HTTP/1.1",
       "abcde",
       {{"Host", "localhost"}, {"Transfer-Encoding", "chunked"}, {"X-Trailer", "t"}},
       true},
      {"GET /r HTTP/1.1\r\nhost: localhost\r\nX-A:  1 \r\nx-a: 2\r\nX-Empty:\r\n\r\n",
       "HTTP/1.1",
       "",
       {{"host", "localhost"}, {"X-A", "1"}, {"x-a", "2"}, {"X-Empty", ""}},
       true},
      {"POST /old HTTP/1.0\r\nHost: localhost\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.0",
       "hi",
       {{"Host", "localhost"}, {"Content-Length", "2"}},
       false},
  };
  for (const auto& c : cases) {
    // Each case uses a fresh connection, so the socket the HTTP/1.0 case closes does not affect
    // the next one.
    RawConn conn(f.port());
    ASSERT_TRUE(conn.Send(c.request));
    // Seeing "ok" after the blank line means the handler has already run, so seen holds this
    // case's request.
    ASSERT_TRUE(conn.ReadUntil("\r\n\r\nok")) << c.request;
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.proto, c.proto);
    EXPECT_EQ(seen.body, c.body) << c.request;
    // Iterating the headers yields the fields in arrival order, which is the order the expected
    // vectors list.
    std::vector<std::pair<std::string, std::string>> fields(seen.headers.begin(),
                                                            seen.headers.end());
    EXPECT_EQ(fields, c.fields) << c.request;
    // A reply without Connection: close must match keepsConnection.
    EXPECT_EQ(conn.buffer().find("Connection: close") == std::string::npos, c.keepsConnection);
  }
}

TEST(HttpServerTest, StreamsFlushedWritesAsChunksWhileTheHandlerRuns) {
  // The latch holds the handler between its first and second flush until the test has read the
  // first chunk, so that chunk can only have arrived by streaming.
  std::latch firstSeen(1);
  ServerFixture f([&](const Request&, ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.Write("data: one\n\n");
    w.Flush();
    firstSeen.wait();
    w.Write("data: two\n\n");
    w.Flush();
    w.Write("data: [DONE]\n\n");
  });
  RawConn c(f.port());
  ASSERT_TRUE(c.Send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // Reading through the chunk's closing CRLF waits for the whole first chunk.
  ASSERT_TRUE(c.ReadUntil("data: one\n\n\r\n"));
  const std::string head = c.TakeThrough("\r\n\r\n");
  EXPECT_THAT(head, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(head, HasSubstr("Transfer-Encoding: chunked\r\n"));
  // Flushing before the handler ends leaves no length to send, so the reply is chunked instead.
  EXPECT_THAT(head, ::testing::Not(HasSubstr("Content-Length")));
  // "data: one\n\n" is 11 bytes, which is b in hex.
  EXPECT_EQ(c.buffer(), "b\r\ndata: one\n\n\r\n");  // while the handler still waits
  c.buffer().clear();
  firstSeen.count_down();
  ASSERT_TRUE(c.ReadUntil("0\r\n\r\n"));
  // The second event is again 11 bytes (b), "data: [DONE]\n\n" is 14 (e), and the zero-size chunk
  // ends the body once the handler returns.
  EXPECT_EQ(c.buffer(), "b\r\ndata: two\n\n\r\ne\r\ndata: [DONE]\n\n\r\n0\r\n\r\n");
}

TEST(HttpServerTest, AnswersExpectContinueAndPipelinedRequests) {
  // Echoing the method and body makes each pipelined reply identifiable: "POST body" is 9 bytes,
  // and "GET " with an empty body is 4.
  ServerFixture f([&](const Request& r, ResponseWriter& w) { w.Write(r.method + " " + r.body); });
  RawConn c(f.port());
  ASSERT_TRUE(c.Send(
      "POST /a HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // The interim 100 Continue has to arrive before any body byte is sent.
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));
  EXPECT_EQ(c.TakeThrough("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  // A single send carries the 4-byte body plus two more requests, so the server must split them by
  // framing alone.
  ASSERT_TRUE(
      c.Send("body"
             "GET /b HTTP/1.1\r\nHost: localhost\r\n\r\n"
             "GET /c HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(c.ReadToEOF());
  const std::string& all = c.buffer();
  EXPECT_THAT(all, HasSubstr("Content-Length: 9\r\n\r\nPOST body"));
  // The next status line directly after "GET " shows the replies come back in request order with
  // nothing between them.
  EXPECT_THAT(all, HasSubstr("Content-Length: 4\r\n\r\nGET HTTP/1.1 200 OK"));
  // The last request asked to close, so its reply says so and the server then closes, which lets
  // ReadToEOF succeed.
  EXPECT_THAT(all, HasSubstr("Connection: close\r\n\r\nGET "));
}

TEST(HttpServerTest, RefusesMalformedAndOversizedRequests) {
  // Small limits keep the oversized cases cheap: a body over 1000 bytes or a head over 4096 bytes
  // is refused.
  HttpServerOptions o;
  o.maxBodyBytes = 1000;
  o.maxHeaderBytes = 4096;
  std::atomic<int> calls = 0;
  ServerFixture f(
      [&](const Request&, ResponseWriter& w) {
        ++calls;
        w.Write("x");
      },
      o);
  struct Case {
    std::string request;
    std::string statusLine;
  };
  // "NONSENSE" has none of the request line's parts, %zz is not a hex escape, and a target without
  // a leading slash is not a path. 1001 exceeds maxBodyBytes by one and is refused from the header
  // alone, before any body is sent. The 5000-byte field pushes the head past 4096.
  const std::vector<Case> cases = {
      {"NONSENSE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /bad%zz HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET relative HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1001\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& c : cases) {
    RawConn conn(f.port());
    ASSERT_TRUE(conn.Send(c.request));
    // Each refusal also closes the connection, which ReadToEOF confirms.
    EXPECT_TRUE(conn.ReadToEOF());
    EXPECT_THAT(conn.buffer(), StartsWith(c.statusLine)) << c.request.substr(0, 40);
    EXPECT_THAT(conn.buffer(), HasSubstr("X-Content-Type-Options: nosniff\r\n"));
  }
  // Refused requests never reach the handler.
  EXPECT_EQ(calls, 0);
}

// Beast cannot store a single field of 64 KiB or more and throws; that must end
// the connection, never the process.
TEST(HttpServerTest, AFieldTooLargeToStoreIsRefusedAndTheServerServesOn) {
  std::atomic<int> calls = 0;
  ServerFixture f([&](const Request&, ResponseWriter& w) {
    ++calls;
    w.Write("x");
  });
  // The value alone is 65534 bytes; with the "X-A: " name it passes the 64 KiB noted above.
  const std::string big(65534, 'a');
  // The second case puts the oversized field in a chunked trailer, which is read after the body,
  // and it still gets 431.
  const std::string cases[] = {
      "GET / HTTP/1.1\r\nHost: localhost\r\nX-A: " + big + "\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
      "1\r\nx\r\n0\r\nX-T: " +
          std::string(200000, 'a') + "\r\n\r\n",
  };
  for (const auto& request : cases) {
    RawConn conn(f.port());
    ASSERT_TRUE(conn.Send(request));
    EXPECT_TRUE(conn.ReadToEOF());
    EXPECT_THAT(conn.buffer(), StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
  }
  EXPECT_EQ(calls, 0);
  // A new connection answered normally shows the server kept running after both refusals.
  RawConn next(f.port());
  ASSERT_TRUE(next.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_TRUE(next.ReadUntil("\r\n\r\nx"));
}

// One byte now and then must not hold a connection slot: the head has a whole
// deadline and the body a minimum rate, while each read alone could wait a minute.
TEST(HttpServerTest, ATrickleOfBytesIsCutOff) {
  HttpServerOptions o;
  // The whole head gets 300ms, and minBodyRate of 1000 sets the floor the body must keep up with.
  o.headTimeout = 300ms;
  o.minBodyRate = 1000;
  std::atomic<int> calls = 0;
  ServerFixture f(
      [&](const Request&, ResponseWriter& w) {
        ++calls;
        w.Write("x");
      },
      o);
  struct Case {
    std::string start, drip;
  };
  // The cases are an unfinished head dripped one byte at a time, a declared 100000-byte body
  // dripped one byte at a time, and the same body dripped after a 90000-byte burst.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: localhost\r\n", "X"},
      {"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n", "x"},
      // A burst first banks no time for the trickle after it.
      {"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n" +
           std::string(90000, 'x'),
       "x"},
  };
  for (const auto& c : cases) {
    RawConn conn(f.port());
    ASSERT_TRUE(conn.Send(c.start));
    const auto start = std::chrono::steady_clock::now();
    bool cut = false;
    // Each round sends one byte, then gives the server 100ms to close. A failed send or an EOF
    // counts as cut, and the 10s limit ends the test if the server never cuts.
    while (std::chrono::steady_clock::now() - start < 10s) {
      if (!conn.Send(c.drip) || conn.ReadToEOF(100ms)) {
        cut = true;
        break;
      }
    }
    EXPECT_TRUE(cut) << c.start;
  }
  // Requests that were cut never reach the handler.
  EXPECT_EQ(calls, 0);
  // An idle keep-alive connection still has the whole read timeout.
  RawConn idle(f.port());
  // 500ms is longer than the 300ms headTimeout, yet the request is still served, so the head
  // deadline does not run while the connection waits before any request byte.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_TRUE(idle.ReadUntil("\r\n\r\nx"));
}

TEST(HttpServerTest, ClosesIdleConnectionsAfterTheReadTimeout) {
  HttpServerOptions o;
  // With a 200ms readTimeout, the connection left idle after the reply must be closed well within
  // the 10s wait.
  o.readTimeout = 200ms;
  ServerFixture f([&](const Request&, ResponseWriter& w) { w.Write("x"); }, o);
  RawConn c(f.port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(c.ReadUntil("\r\n\r\nx"));
  EXPECT_TRUE(c.ReadToEOF(10s));  // the server ended the idle keep-alive connection
}

TEST(HttpServerTest, CapsConnectionsWith503) {
  HttpServerOptions o;
  o.maxConnections = 2;
  ServerFixture f([&](const Request&, ResponseWriter& w) { w.Write("x"); }, o);
  RawConn a(f.port()), b(f.port());
  // A connect can finish before the server has counted it, so this polls for up to 5s (500 rounds
  // of 10ms) until both are counted and the third is surely over the cap.
  for (int i = 0; i < 500 && f.server().ConnectionCount() < 2; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(f.server().ConnectionCount(), 2u);
  RawConn c(f.port());
  // The third client sends nothing; the server answers 503 and closes on accept alone.
  ASSERT_TRUE(c.ReadToEOF());
  EXPECT_THAT(c.buffer(), StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(c.buffer(), HasSubstr("\r\n\r\ntoo many connections\n"));
}

// Bodies being read share one budget: of two large ones half sent, one is refused with 503,
// while small bodies pass; the one held completes, and its memory is free again after.
TEST(HttpServerTest, BodiesInProgressShareOneMemoryBudget) {
  HttpServerOptions o;
  // 3 << 19 is 1572864 bytes, the same as each large body's declared length.
  o.maxPendingBytes = 3 << 19;  // room for one body of that size at a time
  ServerFixture f(
      [&](const Request& r, ResponseWriter& w) { w.Write(std::to_string(r.body.size())); }, o);
  const std::string size = std::to_string(3 << 19);
  const std::string head =
      "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + size + "\r\n\r\n";
  // 1 << 20 (1048576) plus 1 << 19 (524288) adds up to the declared 1572864, so sending only first
  // leaves each large body incomplete.
  const std::string first(1 << 20, 'x'), rest(1 << 19, 'x');
  RawConn a(f.port()), b(f.port());
  ASSERT_TRUE(a.Send(head + first));
  (void)b.Send(head + first);
  RawConn* held = nullptr;
  int refused = 0;
  // A reply head within 5s means a refusal; the held request gets no reply because its body is
  // still incomplete.
  for (RawConn* c : {&a, &b}) {
    if (c->ReadUntil("\r\n\r\n", 5s)) {
      EXPECT_THAT(c->buffer(), StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
      ++refused;
    } else {
      held = c;
    }
  }
  EXPECT_EQ(refused, 1);
  ASSERT_NE(held, nullptr);
  // A 1000-byte body still passes while the held large body is pending.
  RawConn small(f.port());
  ASSERT_TRUE(small.Send("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n" +
                         std::string(1000, 'y')));
  EXPECT_TRUE(small.ReadUntil("\r\n\r\n1000"));
  ASSERT_TRUE(held->Send(rest));
  // Completing the held body brings the handler's reply of its size, 1572864.
  EXPECT_TRUE(held->ReadUntil("\r\n\r\n" + size));
  RawConn again(f.port());
  // A full-size body sent afterwards succeeds, so the held body's share of the budget was
  // released.
  ASSERT_TRUE(again.Send(head + first + rest));
  EXPECT_TRUE(again.ReadUntil("\r\n\r\n" + size));
}

TEST(HttpServerTest, StopEndsConnectionsCancelsContextsAndServeReturns) {
  std::latch handlerWaiting(1);
  std::atomic<bool> sawCancel = false;
  // Held in a unique_ptr so Stop can be called explicitly while the fixture and its port stay
  // reachable for the checks after it.
  auto f = std::make_unique<ServerFixture>([&](const Request& r, ResponseWriter&) {
    handlerWaiting.count_down();
    // Blocks until the server cancels the context, which here only Stop does.
    r.context.Wait();
    sawCancel = true;
  });
  RawConn idle(f->port());
  RawConn busy(f->port());
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: localhost\r\n"));  // half a request
  ASSERT_TRUE(busy.Send("GET /wait HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  // Stopping only after the handler is blocked makes the cancel the thing that releases it.
  handlerWaiting.wait();
  f->Stop();
  // This is checked right after Stop returns, so Stop must wait for the running handler to finish.
  EXPECT_TRUE(sawCancel);
  // result holds a value once Serve has returned.
  EXPECT_TRUE(f->result().has_value());
  EXPECT_TRUE(idle.ReadToEOF(1s));
  EXPECT_TRUE(busy.ReadToEOF(1s));
  RawConn after(f->port());
  // The listener is closed, so a new connect fails.
  EXPECT_FALSE(after.connected());
}

TEST(HttpServerTest, AClientThatHangsUpCancelsItsRequestContextOnly) {
  // Both handlers must be running before the hang-up, so the latch counts two.
  std::latch bothWaiting(2);
  std::promise<bool> leftCancelled;
  std::atomic<bool> stayerCancelled = false;
  ServerFixture f([&](const Request& r, ResponseWriter& w) {
    bothWaiting.count_down();
    if (r.path == "/leave") {
      // WaitFor's result crosses threads through the promise; true means the context was cancelled
      // within 10s.
      leftCancelled.set_value(r.context.WaitFor(10s));
      return;
    }
    // This 300ms wait must time out, because the other client's hang-up must not cancel this
    // context.
    stayerCancelled = r.context.WaitFor(300ms);
    w.Write("still here\n");
  });
  std::optional<RawConn> leaver(std::in_place, f.port());
  RawConn stayer(f.port());
  ASSERT_TRUE(leaver->Send("GET /leave HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(stayer.Send("GET /stay HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  bothWaiting.wait();
  // Destroying the RawConn closes its socket, which is the hang-up.
  leaver.reset();
  auto cancelled = leftCancelled.get_future();
  ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(cancelled.get());
  EXPECT_TRUE(stayer.ReadUntil("still here\n"));
  EXPECT_FALSE(stayerCancelled);
}

// The watch lasts as long as the connection: requests after the first are watched too.
TEST(HttpServerTest, AHangUpCancelsALaterRequestOnAKeptAliveConnection) {
  std::promise<bool> lastCancelled;
  std::latch lastWaiting(1);
  std::atomic<int> earlyCancels = 0;
  ServerFixture f([&](const Request& r, ResponseWriter& w) {
    if (r.path == "/last") {
      lastWaiting.count_down();
      lastCancelled.set_value(r.context.WaitFor(10s));
      return;
    }
    w.Write("answered\n");
    // Counts a cancel seen while the client is still connected; this count must stay at zero.
    if (r.context.Done()) ++earlyCancels;
  });
  std::optional<RawConn> conn(std::in_place, f.port());
  // Three answered requests on one connection come first, so /last is not the connection's first
  // request.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(conn->Send("GET /early HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_TRUE(conn->ReadUntil("answered\n"));
    conn->buffer().clear();
  }
  ASSERT_TRUE(conn->Send("GET /last HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  lastWaiting.wait();
  // The client hangs up only once /last is inside its handler.
  conn.reset();
  auto cancelled = lastCancelled.get_future();
  ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(cancelled.get());
  EXPECT_EQ(earlyCancels, 0);
}

// A hang-up that may come while the request is still being read is not lost.
TEST(HttpServerTest, AHangUpBeforeTheHandlerRunsCancelsItsContext) {
  std::promise<bool> cancelled;
  ServerFixture f(
      [&](const Request& r, ResponseWriter&) { cancelled.set_value(r.context.WaitFor(10s)); });
  RawConn conn(f.port());
  ASSERT_TRUE(conn.Send("GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  // The FIN follows the request at once, so the hang-up may reach the server while it is still
  // reading, before the handler starts, and it must still cancel the context.
  conn.CloseWrite();
  auto result = cancelled.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST(HttpServerTest, ListenReportsATakenPort) {
  ServerFixture f([](const Request&, ResponseWriter&) {});
  HttpServerOptions o;
  o.port = f.port();
  auto again = HttpServer::Listen(o, [](const Request&, ResponseWriter&) {});
  ASSERT_FALSE(again);
  // The error text names the listen address and the bind failure.
  EXPECT_EQ(again.error().Text(),
            "listen tcp 127.0.0.1:" + std::to_string(f.port()) + ": bind: address already in use");
}

TEST(HttpServerTest, AHandlerThatThrowsLosesOnlyItsConnection) {
  base::LogCapture log;
  ServerFixture f([](const Request& r, ResponseWriter& w) {
    if (r.path == "/throw") throw std::runtime_error("boom");
    w.Write("fine");
  });
  CurlClient curl;
  // The throwing request ends its connection without a reply, so curl reports a transfer error.
  EXPECT_NE(curl.Fetch(f.Url("/throw")).code, CURLE_OK);
  // A later request is served, so the exception did not take down the server.
  EXPECT_EQ(curl.Fetch(f.Url("/ok")).body, "fine");
  // The log entry carries the peer address and the exception message.
  EXPECT_TRUE(log.Contains("http: panic serving 127.0.0.1:"));
  EXPECT_TRUE(log.Contains(": boom"));
}

// The safety layer and the multiplexer in front of real connections.
TEST(HttpServerTest, LoopbackRulesHoldOnTheWire) {
  ServeMux mux;
  mux.Handle("/", PageHandler("<html></html>"));
  mux.Handle("/api/action", [](const Request&, ResponseWriter& w) { w.Write("acted"); });
  // The middleware wraps the whole mux, so its checks run before any route.
  ServerFixture f(corsMiddleware(mux.AsHandler()));
  CurlClient curl;
  struct Case {
    std::string name, method, target;
    std::vector<std::string> headers;
    long status;
    std::string body;
  };
  // No Origin (as from a script) and the server's own origin both pass. A non-loopback Host or a
  // foreign Origin gets 403. OPTIONS is answered 204 even for a path no route handles. /index.html
  // reaches the root page handler, which serves only "/". A doubled slash gets the mux's 301 to
  // the clean path.
  const std::vector<Case> cases = {
      {"script", "POST", "/api/action", {}, 200, "acted"},
      {"dashboard", "POST", "/api/action", {"Origin: " + f.Origin()}, 200, "acted"},
      {"rebinding",
       "GET",
       "/api/action",
       {"Host: attacker.example"},
       403,
       "forbidden: host is not a loopback name\n"},
      {"foreign form post",
       "POST",
       "/api/action",
       {"Origin: http://attacker.example"},
       403,
       "forbidden: cross-origin request\n"},
      {"preflight", "OPTIONS", "/ws/control", {}, 204, ""},
      {"page", "GET", "/", {}, 200, "<html></html>"},
      {"unmatched", "GET", "/index.html", {}, 404, "404 page not found\n"},
      {"unclean",
       "GET",
       "/api//action",
       {},
       301,
       "<a href=\"/api/action\">Moved Permanently</a>.\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = curl.Fetch(f.Url(c.target), c.method, "", c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  // Bytes 1 through 4 of "<html></html>" are "html".
  const auto page = curl.Fetch(f.Url("/"), "GET", "", {"Range: bytes=1-4"});
  EXPECT_EQ(page.status, 206);
  EXPECT_EQ(page.body, "html");
  EXPECT_EQ(page.headers.Get("Cache-Control"), "no-cache");
  // A preflight from the allowed origin gets that origin echoed back and carries no
  // Content-Length.
  const auto preflight = curl.Fetch(f.Url("/x"), "OPTIONS", "", {"Origin: " + f.Origin()});
  EXPECT_EQ(preflight.headers.Get("Access-Control-Allow-Origin"), f.Origin());
  EXPECT_EQ(preflight.headers.Get("Content-Length"), "");
}

}  // namespace
}  // namespace http
