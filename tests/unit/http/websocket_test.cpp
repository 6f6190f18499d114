/*
 * Tests the WebSocket layer end to end against a real loopback server. WsServer puts one handler
 * behind the mux and corsMiddleware, and RawConn speaks the handshake and frames by hand. Frame
 * builds client frames and ReadFrame parses server frames, so framing, masking, lengths and close
 * codes are checked byte by byte. The cases cover handshake checks, message sizes and fragments,
 * multi-part and non-waiting sends, ping and close, protocol errors, the message size limit, sends
 * from another thread, server shutdown, and the budget that request heads take.
 */
#include "http/websocket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "http/mux.h"
#include "http/safety.h"
#include "raw_conn.h"
#include "server_fixture.h"

namespace http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RawConn;
using testing::ServerFixture;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Frame opcodes as the WebSocket protocol numbers them; the value goes straight into the low four
// bits of the first header byte.
enum Opcode { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// A client frame: masked unless asked otherwise.
std::string Frame(int opcode, std::string_view payload, bool fin = true, bool mask = true) {
  std::string out;
  // First byte: FIN in the top bit, then the opcode. fin=false starts or continues a fragmented
  // message.
  out += static_cast<char>((fin ? 0x80 : 0) | opcode);
  const char maskBit = mask ? static_cast<char>(0x80) : 0;
  // The length has three forms: up to 125 in the second byte itself; 126 and then 16 bits; or 127
  // and then 64 bits, big-endian. For example, 70000 bytes gives 127, then 00 00 00 00 00 01 11
  // 70.
  if (payload.size() < 126) {
    out += static_cast<char>(maskBit | static_cast<char>(payload.size()));
  } else if (payload.size() < 65536) {
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
  } else {
    out += static_cast<char>(maskBit | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((payload.size() >> (8 * i)) & 0xFF);
  }
  // Each payload byte is XORed with key[i % 4] after it is appended, so byte 5 is XORed with 0x22.
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  if (mask) out.append(key, 4);
  const std::size_t start = out.size();
  out += payload;
  if (mask)
    for (std::size_t i = 0; i < payload.size(); ++i) out[start + i] ^= key[i % 4];
  return out;
}

struct ServerFrame {
  bool fin;
  int opcode;
  bool masked;
  std::string payload;
};

// The next frame the server sent; nothing on EOF or after the time limit.
std::optional<ServerFrame> ReadFrame(RawConn& c) {
  // The header is first read in place without consuming it, and more is read until the whole frame
  // is buffered. Only then are the header and payload taken, so the next call starts at the next
  // frame.
  if (!c.ReadAtLeast(2)) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(c.buffer()[0]);
  const auto b1 = static_cast<unsigned char>(c.buffer()[1]);
  std::size_t header = 2;
  std::uint64_t len = b1 & 0x7F;
  // 126 and 127 mean the real length follows in 2 or 8 big-endian bytes. They are read before the
  // mask bit is looked at, because the mask key comes after them.
  if (len >= 126) {
    const std::size_t extra = len == 126 ? 2 : 8;
    if (!c.ReadAtLeast(2 + extra)) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < extra; ++i)
      len = (len << 8) | static_cast<unsigned char>(c.buffer()[2 + i]);
    header += extra;
  }
  // A mask key is counted into the header and dropped, so the payload is returned exactly as sent;
  // tests check masked to expect none.
  if (b1 & 0x80) header += 4;
  if (!c.ReadAtLeast(header + len)) return std::nullopt;
  c.Take(header);
  return ServerFrame{(b0 & 0x80) != 0, b0 & 0x0F, (b1 & 0x80) != 0, c.Take(len)};
}

// The close code is the first two payload bytes, big-endian, so "\x03\xE8" gives 1000. A payload
// shorter than two bytes gives -1.
int CloseCode(const ServerFrame& f) {
  if (f.payload.size() < 2) return -1;
  return (static_cast<unsigned char>(f.payload[0]) << 8) | static_cast<unsigned char>(f.payload[1]);
}

// The head ends with the blank line added here, so extra must consist of complete CRLF-terminated
// lines.
std::string Handshake(int port, const std::string& extra, const std::string& method = "GET") {
  return method + " /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra +
         "\r\n";
}

// Open expects the Sec-WebSocket-Accept that the handshake derives from this key, so the two must
// change together. The Origin uses the server's own port, which is what the safety layer lets
// through.
std::string StandardHeaders(int port) {
  return "Upgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
         "Origin: http://127.0.0.1:" +
         std::to_string(port) + "\r\n";
}

// A server whose single WebSocket route runs `serve`, behind the safety layer
// as in the product.
class WsServer {
 public:
  // The route is registered before the server starts. fixture_ is optional so it can be built
  // here, after the mux. As the last member it is destroyed first, stopping the server while the
  // mux still exists.
  explicit WsServer(std::function<void(WebSocket&)> serve) {
    mux_.Handle("/ws", WebSocketHandler(std::move(serve)));
    fixture_.emplace(corsMiddleware(mux_.AsHandler()));
  }
  ServerFixture& fixture() { return *fixture_; }
  int port() { return fixture_->port(); }

  // A connection past a successful handshake.
  std::unique_ptr<RawConn> Open(const std::string& extra = "") {
    auto c = std::make_unique<RawConn>(port());
    EXPECT_TRUE(c->Send(Handshake(port(), StandardHeaders(port()) + extra)));
    EXPECT_TRUE(c->ReadUntil("\r\n\r\n"));
    // Removing the head leaves the buffer starting at the first frame.
    const std::string head = c->TakeThrough("\r\n\r\n");
    EXPECT_THAT(head, StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
    EXPECT_THAT(head, HasSubstr("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"));
    return c;
  }

 private:
  ServeMux mux_;
  std::optional<ServerFixture> fixture_;
};

// Echoes each message with its own type, and returns on the first failed receive or send, which
// ends the handler.
void Echo(WebSocket& ws) {
  while (auto m = ws.Receive()) {
    auto sent = m->binary ? ws.SendBinary(m->data) : ws.SendText(m->data);
    if (!sent) return;
  }
}

TEST(WebSocketTest, HandshakeIsCheckedBeforeTheHandlerRuns) {
  base::Channel<std::string> accepted(16);
  // TrySend never blocks the handler; the channel's room of 16 exceeds the four cases that are
  // accepted.
  WsServer s(
      [&](WebSocket& ws) { (void)accepted.TrySend(ws.RemoteAddr() + "|" + ws.Subprotocol()); });
  const int port = s.port();
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string v13 = "Sec-WebSocket-Version: 13\r\n";
  const std::string origin = "Origin: " + own + "\r\n";
  struct Case {
    std::string name;
    std::string method;
    std::string headers;
    std::string statusLine;
    std::string accepted = "";  // RemoteAddr|Subprotocol seen by the handler
    std::string mustHave = "";  // a header line of the answer
  };
  // Only a GET with Upgrade websocket, a Connection list naming upgrade, a key, version 13, at
  // most one subprotocol and an Origin of this server reaches 101. Field names and the Upgrade
  // value match in any case.
  const std::vector<Case> cases = {
      {"dashboard", "GET", upgrade + key + v13 + origin, "101 Switching Protocols", own + "|"},
      {"by name", "GET",
       upgrade + key + v13 + "Origin: http://localhost:" + std::to_string(port) + "\r\n",
       "101 Switching Protocols", "http://localhost:" + std::to_string(port) + "|"},
      {"names in any case", "GET",
       "upgrade: WebSocket\r\nconnection: keep-alive, upgrade\r\nsec-websocket-key: "
       "dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\norigin: " +
           own + "\r\n",
       "101 Switching Protocols", own + "|"},
      {"one subprotocol", "GET", upgrade + key + v13 + origin + "Sec-WebSocket-Protocol: chat\r\n",
       "101 Switching Protocols", own + "|chat", "Sec-WebSocket-Protocol: chat\r\n"},
      {"two subprotocols", "GET", upgrade + key + v13 + origin + "Sec-WebSocket-Protocol: a, b\r\n",
       "400 Bad Request"},
      {"two subprotocol fields", "GET",
       upgrade + key + v13 + origin + "Sec-WebSocket-Protocol: a\r\nSec-WebSocket-Protocol: b\r\n",
       "400 Bad Request"},
      {"not GET", "POST", upgrade + key + v13 + origin + "Content-Length: 0\r\n",
       "405 Method Not Allowed"},
      {"no Upgrade", "GET", "Connection: Upgrade\r\n" + key + v13 + origin, "400 Bad Request"},
      {"Connection without upgrade", "GET",
       "Upgrade: websocket\r\nConnection: keep-alive\r\n" + key + v13 + origin, "400 Bad Request"},
      {"no key", "GET", upgrade + v13 + origin, "400 Bad Request"},
      {"old version", "GET", upgrade + key + "Sec-WebSocket-Version: 8\r\n" + origin,
       "400 Bad Request", "", "Sec-WebSocket-Version: 13\r\n"},
      {"no Origin", "GET", upgrade + key + v13, "403 Forbidden", "", "Content-Length: 0\r\n"},
      {"null Origin", "GET", upgrade + key + v13 + "Origin: null\r\n", "403 Forbidden"},
      {"foreign site", "GET", upgrade + key + v13 + "Origin: https://attacker.example\r\n",
       "403 Forbidden"},
      {"another local port", "GET", upgrade + key + v13 + "Origin: http://localhost:1\r\n",
       "403 Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens its own connection, so one reply cannot run into the next case's reading.
    RawConn conn(port);
    ASSERT_TRUE(conn.Send(Handshake(port, c.headers, c.method)));
    ASSERT_TRUE(conn.ReadUntil("\r\n\r\n"));
    const std::string head = conn.TakeThrough("\r\n\r\n");
    EXPECT_THAT(head, StartsWith("HTTP/1.1 " + c.statusLine + "\r\n"));
    if (!c.mustHave.empty()) {
      EXPECT_THAT(head, HasSubstr(c.mustHave));
    }
    // Refusals stop here. For accepted cases the handler's report must arrive. The TryReceive
    // after the loop shows that no refused case ever reached the handler.
    if (c.accepted.empty()) continue;
    // The upgrade answer is the WebSocket layer's own: no CORS fields.
    EXPECT_THAT(head, Not(HasSubstr("Access-Control")));
    EXPECT_EQ(accepted.ReceiveFor(5s).value_or("none"), c.accepted);
  }
  EXPECT_FALSE(accepted.TryReceive());
}

TEST(WebSocketTest, MessagesLeaveAsSingleUnmaskedFramesAndFragmentsArriveJoined) {
  WsServer s(Echo);
  auto c = s.Open();
  // Lengths at each edge of the header's three length forms, and one far larger than a
  // socket buffer, which leaves in several writes.
  const std::string big(70000, 'z'), huge(6 << 20, 'h');
  const std::string edge125(125, 'a'), edge126(126, 'b'), edge65535(65535, 'c'),
      edge65536(65536, 'd');
  // All frames go in one send, so the server must split them out of one stream. The 125/126 and
  // 65535/65536 pairs cross each length form. "hel" plus its continuation "lo" must come back as a
  // single "hello".
  ASSERT_TRUE(c->Send(Frame(kText, "hello") + Frame(kBinary, std::string("\0\1\2", 3)) +
                      Frame(kText, big) + Frame(kText, "hel", false) +
                      Frame(kContinuation, "lo", true) + Frame(kText, edge125) +
                      Frame(kBinary, edge126) + Frame(kText, edge65535) +
                      Frame(kBinary, edge65536) + Frame(kBinary, huge)));
  struct Want {
    int opcode;
    std::string payload;
  };
  // Nine answers for ten frames, because the two fragments join into one message.
  for (const Want& want :
       {Want{kText, "hello"}, Want{kBinary, std::string("\0\1\2", 3)}, Want{kText, big},
        Want{kText, "hello"}, Want{kText, edge125}, Want{kBinary, edge126}, Want{kText, edge65535},
        Want{kBinary, edge65536}, Want{kBinary, huge}}) {
    auto f = ReadFrame(*c);
    ASSERT_TRUE(f);
    // Every answer is one final, unmasked frame, however large, including the 6 MiB one.
    EXPECT_TRUE(f->fin);
    EXPECT_FALSE(f->masked);
    EXPECT_EQ(f->opcode, want.opcode);
    EXPECT_EQ(f->payload, want.payload);
  }
}

// A message in parts is one binary frame of the parts joined: more parts than one system
// call takes, empty ones, and more bytes than the socket buffers hold, so that writes stop
// inside a part and go on from there.
TEST(WebSocketTest, PartsLeaveAsOneBinaryFrame) {
  std::vector<std::string> parts;
  std::string joined;
  // Every seventh part, i = 0, 7, 14 and so on, is empty; the others hold (i*7919) % 6000 bytes.
  // For example, i = 1 gives 1919 bytes of 'b'.
  for (int i = 0; i < 2500; ++i) {
    parts.emplace_back(static_cast<size_t>(i % 7 == 0 ? 0 : (i * 7919) % 6000),
                       static_cast<char>('a' + i % 26));
    joined += parts.back();
  }
  WsServer s([&](WebSocket& ws) {
    // The spans point into parts, which is declared before s and so outlives the server and its
    // handler.
    std::vector<std::span<const uint8_t>> spans;
    for (const auto& p : parts)
      spans.emplace_back(reinterpret_cast<const uint8_t*>(p.data()), p.size());
    ASSERT_TRUE(ws.SendBinaryParts(spans));
    ASSERT_TRUE(ws.SendText("after"));
  });
  auto c = s.Open();
  auto f = ReadFrame(*c);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->fin);
  EXPECT_EQ(f->opcode, kBinary);
  EXPECT_EQ(f->payload.size(), joined.size());
  // Comparing with == inside EXPECT_TRUE keeps a failure from printing both multi-megabyte
  // strings.
  EXPECT_TRUE(f->payload == joined);
  // The text frame right after shows the binary frame ended exactly where its length said.
  auto next = ReadFrame(*c);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->payload, "after");
}

// A send that must not wait goes whole or not at all: while the peer reads nothing the
// socket fills and SendIfRoom starts refusing, and every message it took arrives intact and
// in order once the peer reads, binary and text alike.
TEST(WebSocketTest, SendIfRoomSendsWholeMessagesOrNothing) {
  std::atomic<int> accepted = 0;
  std::promise<void> full;
  WsServer s([&](WebSocket& ws) {
    // Each message is 200 KiB plus an "i:" prefix. 400 of them, about 82 MB, are more than the
    // sockets hold while the client reads nothing, so SendIfRoom must refuse at some point.
    const std::string chunk(200 << 10, 'x');
    for (int i = 0; i < 400; ++i) {
      std::string message = std::to_string(i) + ":" + chunk;
      const std::span<const uint8_t> part(reinterpret_cast<const uint8_t*>(message.data()),
                                          message.size());
      // The second argument is true for even i, which the reading loop expects as binary frames.
      auto sent = ws.SendIfRoom(std::span(&part, 1), i % 2 == 0);
      EXPECT_TRUE(sent) << sent.error().Text();
      // A failed send or a refusal (*sent false) ends the loop; accepted counts only the messages
      // taken.
      if (!sent || !*sent) break;
      ++accepted;
    }
    // full is set before the blocking SendText. The client waits for it before reading, so the
    // reverse order would leave both sides waiting.
    full.set_value();
    EXPECT_TRUE(ws.SendText("after"));
  });
  auto c = s.Open();
  full.get_future().wait();
  ASSERT_GT(accepted.load(), 0);
  // The upper bound proves a refusal happened, and the lower bound proves at least one message
  // went out.
  ASSERT_LT(accepted.load(), 400) << "the socket never filled";
  for (int i = 0; i < accepted.load(); ++i) {
    auto f = ReadFrame(*c);
    ASSERT_TRUE(f) << "message " << i;
    EXPECT_TRUE(f->fin);
    EXPECT_EQ(f->opcode, i % 2 == 0 ? kBinary : kText);
    // Prefix digits, colon, then the chunk: for i = 12, that is 2 + 1 + 204800 = 204803.
    EXPECT_EQ(f->payload.size(), std::to_string(i).size() + 1 + (200 << 10));
    EXPECT_TRUE(f->payload.starts_with(std::to_string(i) + ":"));
  }
  // "after" following the last accepted message shows that a refused send left no partial bytes on
  // the wire.
  auto last = ReadFrame(*c);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->payload, "after");
}

TEST(WebSocketTest, PingsAreAnsweredAndACloseEndsTheReceive) {
  std::promise<std::string> ended;
  std::promise<bool> sentAfterClose;
  WsServer s([&](WebSocket& ws) {
    auto m = ws.Receive();
    ended.set_value(m ? "message" : m.error().Text());
    // The send runs only after Receive has ended on the close, so it shows what sending after the
    // close handshake gives.
    sentAfterClose.set_value(ws.SendText("late").has_value());
  });
  auto c = s.Open();
  ASSERT_TRUE(c->Send(Frame(kPing, "abc")));
  auto pong = ReadFrame(*c);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, kPong);
  EXPECT_EQ(pong->payload, "abc");
  // A close with code 1000. The server answers with its own close, and Receive then ends with an
  // error rather than a message.
  ASSERT_TRUE(c->Send(Frame(kClose, "\x03\xE8")));
  auto reply = ReadFrame(*c);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->opcode, kClose);
  EXPECT_THAT(ended.get_future().get(), StartsWith("websocket: receive: "));
  // Nothing follows the close handshake.
  EXPECT_FALSE(sentAfterClose.get_future().get());
  // After the close reply the server shuts the connection without sending anything more.
  EXPECT_TRUE(c->ReadToEOF());
  EXPECT_EQ(c->buffer(), "");
}

TEST(WebSocketTest, ProtocolErrorsEndTheReceiveWithTheirCloseCode) {
  struct Case {
    std::string name;
    std::string frame;
    int code;
  };
  // Each bad frame gets a close with its own code: 1002 for an unmasked client frame, 1007 for
  // invalid UTF-8 text.
  const std::vector<Case> cases = {
      {"unmasked client frame", Frame(kText, "plain", true, /*mask=*/false), 1002},
      {"text that is not UTF-8", Frame(kText, "\xff\xfe"), 1007},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<bool> failed;
    // A fresh server per case. It is declared after failed, so it is destroyed first and the
    // handler never sees a dead promise.
    WsServer s([&](WebSocket& ws) { failed.set_value(!ws.Receive()); });
    auto conn = s.Open();
    ASSERT_TRUE(conn->Send(c.frame));
    auto f = ReadFrame(*conn);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, kClose);
    EXPECT_EQ(CloseCode(*f), c.code);
    EXPECT_TRUE(failed.get_future().get());
    EXPECT_TRUE(conn->ReadToEOF());
  }
}

TEST(WebSocketTest, ReceiveTakesUpTo32MiB) {
  base::Channel<std::string> results(4);
  WsServer s([&](WebSocket& ws) {
    for (;;) {
      auto m = ws.Receive();
      (void)results.TrySend(m ? std::to_string(m->data.size()) : "failed");
      if (!m) return;
    }
  });
  auto c = s.Open();
  // A message of exactly kMaxWebSocketMessage bytes is delivered whole; the 20 s limit allows for
  // moving it over loopback.
  ASSERT_TRUE(c->Send(Frame(kBinary, std::string(kMaxWebSocketMessage, 'a'))));
  EXPECT_EQ(results.ReceiveFor(20s).value_or("none"), std::to_string(kMaxWebSocketMessage));
  // The server gives up on the frame from its header on, so the send may fail midway.
  (void)c->Send(Frame(kBinary, std::string(kMaxWebSocketMessage + 1, 'a')));
  // One byte over the limit ends the receive with a failure instead of a message.
  EXPECT_EQ(results.ReceiveFor(20s).value_or("none"), "failed");
}

TEST(WebSocketTest, CloseSends1000WithoutWaitingForTheAnswer) {
  std::promise<bool> sendAfterClose;
  WsServer s([&](WebSocket& ws) {
    (void)ws.SendText("bye");
    ws.Close();
    // Calling Close a second time must be harmless.
    ws.Close();
    sendAfterClose.set_value(ws.SendText("late").has_value());
  });
  auto c = s.Open();
  // The send fails even though the client never answered the close, so Close has not waited for
  // the peer.
  EXPECT_FALSE(sendAfterClose.get_future().get());  // the client never answered the close
  auto text = ReadFrame(*c);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->payload, "bye");
  auto close = ReadFrame(*c);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, kClose);
  EXPECT_EQ(CloseCode(*close), 1000);
  // The server sends "bye", one close frame with code 1000, then ends the connection.
  EXPECT_TRUE(c->ReadToEOF());
}

TEST(WebSocketTest, AnotherThreadSendsWhileTheHandlerWaitsInReceive) {
  WsServer s([&](WebSocket& ws) {
    // Pushes run while the handler waits in Receive. The client reads all 50 before sending "x",
    // so they cannot have waited for the receive to end. The jthread joins when the handler's
    // scope closes.
    std::jthread pusher([&] {
      for (int i = 0; i < 50; ++i) (void)ws.SendText("push " + std::to_string(i));
    });
    if (auto m = ws.Receive()) (void)ws.SendText("echo " + m->data);
  });
  auto c = s.Open();
  for (int i = 0; i < 50; ++i) {
    auto f = ReadFrame(*c);
    ASSERT_TRUE(f);
    // Sends from one thread arrive in the order they were made.
    EXPECT_EQ(f->payload, "push " + std::to_string(i));
  }
  ASSERT_TRUE(c->Send(Frame(kText, "x")));
  auto f = ReadFrame(*c);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "echo x");
}

TEST(WebSocketTest, StoppingTheServerEndsAWaitingReceive) {
  std::latch inHandler(1);
  std::atomic<bool> failed = false;
  WsServer s([&](WebSocket& ws) {
    inHandler.count_down();
    failed = !ws.Receive();
  });
  auto c = s.Open();
  inHandler.wait();
  // failed is read right after Stop returns, so by then Stop has woken the blocked Receive and the
  // handler has finished.
  s.fixture().Stop();
  EXPECT_TRUE(failed);
  EXPECT_TRUE(c->ReadToEOF());
}

// A request head counts in the memory budget of unfinished requests while its handler
// runs, and a WebSocket gives it back, with everything else of its head, once it has taken
// the connection over: idle sockets opened with large heads hold none of them.
TEST(WebSocketTest, AHeadCountsInTheBudgetUntilAWebSocketTakesItsConnectionOver) {
  constexpr int kConns = 8;
  const std::string large = [] {
    std::string fields;
    for (int i = 0; i < 90; ++i) fields += "X-Pad: " + std::string(10000, 'p') + "\r\n";
    return fields;  // 0.9 MB: eight of them pass the 4 MiB budget below
  }();
  std::latch release(1);
  base::Channel<std::string> seen(kConns);
  ServeMux mux;
  // After upgrading, the route reports the header count, target and method. "0||" shows the
  // request's head was emptied once the WebSocket took the connection.
  mux.Handle("/ws", [&](const Request& r, ResponseWriter& w) {
    auto ws = UpgradeWebSocket(r, w);
    if (!ws) return;
    (void)seen.TrySend(std::to_string(r.headers.size()) + "|" + r.target + "|" + r.method);
    // Both routes block on release, so every connection stays open while the budget is probed.
    release.wait();
  });
  mux.Handle("/slow", [&](const Request&, ResponseWriter& w) {
    release.wait();
    w.Write("done");
  });
  // Each head is 90 × 10009 bytes, about 0.9 MB, so only four fit in the 4 MiB budget at once.
  ServerFixture f(mux.AsHandler(), {.maxPendingBytes = 4 << 20});
  const int port = f.port();

  std::vector<std::unique_ptr<RawConn>> sockets;
  for (int i = 0; i < kConns; ++i) {
    SCOPED_TRACE(i);
    auto c = std::make_unique<RawConn>(port);
    ASSERT_TRUE(c->Send(Handshake(port, StandardHeaders(port) + large)));
    ASSERT_TRUE(c->ReadUntil("\r\n"));
    EXPECT_THAT(c->buffer(), StartsWith("HTTP/1.1 101"));
    // Each upgrade gives its head back, so all eight succeed even though together they exceed the
    // budget.
    EXPECT_EQ(seen.Receive(), "0||");
    sockets.push_back(std::move(c));
  }
  // The same heads on requests still being handled are held: the budget runs out.
  int refused = 0;
  std::vector<std::unique_ptr<RawConn>> pending;
  for (int i = 0; i < kConns; ++i) {
    auto c = std::make_unique<RawConn>(port);
    ASSERT_TRUE(c->Send("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n" + large + "\r\n"));
    // An admitted /slow request blocks without replying, so any reply within 300 ms is a refusal,
    // and it must be a 503.
    if (c->ReadUntil("\r\n", 300ms)) {
      EXPECT_THAT(c->buffer(), StartsWith("HTTP/1.1 503"));
      ++refused;
    }
    pending.push_back(std::move(c));
  }
  // Some are refused but not all: the admitted requests hold their heads until release.
  EXPECT_GT(refused, 0);
  EXPECT_LT(refused, kConns);
  // Releasing lets the blocked handlers finish, so the server and sockets can be torn down at
  // scope end.
  release.count_down();
}

}  // namespace
}  // namespace http
