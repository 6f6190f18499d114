// WebSocket routes without sockets: the recorder hands out a fake connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/mux.h"
#include "http/response_recorder.h"
#include "http/safety.h"
#include "http/websocket.h"
#include "request_builder.h"

namespace http {
namespace {

// Stands in for the connection a recorder offers, so a WebSocket handler runs without sockets.
// Subprotocol returns addr_, so it reads "fake", and Receive fails at once.
class FakeWebSocket : public WebSocket {
 public:
  const std::string& RemoteAddr() const override { return addr_; }
  const std::string& Subprotocol() const override { return addr_; }
  base::Result<void> SendText(std::string_view data) override {
    sent->emplace_back(data);
    return base::Ok();
  }
  base::Result<void> SendBinary(std::string_view data) override { return SendText(data); }
  base::Result<Message> Receive(std::size_t) override { return base::Fail(base::Error("closed")); }
  void Close() override {}

  // Outlives the connection, which the handler's scope owns.
  std::shared_ptr<std::vector<std::string>> sent = std::make_shared<std::vector<std::string>>();

 private:
  std::string addr_ = "fake";
};

// Builds a full upgrade request except Sec-WebSocket-Version, so each test chooses the version.
// Extra fields replace rather than add, which lets a case swap the Origin.
Request Handshake(std::initializer_list<std::pair<std::string, std::string>> extra = {}) {
  Request r = testing::MakeRequest("GET", "/ws/control",
                                   {{"Upgrade", "websocket"},
                                    {"Connection", "Upgrade"},
                                    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                    {"Origin", "http://localhost:8090"}});
  for (const auto& [n, v] : extra) r.headers.Set(n, v);
  return r;
}

// The mux and corsMiddleware sit in front, as in the server. The 101 status, the upgraded flag and
// "hi" in the fake's log show the handshake passed both layers and the handler used the offered
// connection.
TEST(WebSocketHandlerTest, ServesAnAcceptedConnectionThroughTheSafetyLayer) {
  ServeMux mux;
  mux.Handle("/ws/control", WebSocketHandler([&](WebSocket& ws) { (void)ws.SendText("hi"); }));
  const Handler h = corsMiddleware(mux.AsHandler());

  ResponseRecorder rec;
  auto fake = std::make_unique<FakeWebSocket>();
  // The shared log is copied before the fake moves into the recorder, since the test cannot reach
  // the fake after that.
  const auto sent = fake->sent;
  rec.OfferWebSocket(std::move(fake));
  Request r = Handshake({{"Sec-WebSocket-Version", "13"}});
  h(r, rec);
  EXPECT_TRUE(rec.upgraded);
  EXPECT_EQ(rec.status, 101);
  EXPECT_THAT(*sent, ::testing::ElementsAre("hi"));
}

TEST(WebSocketHandlerTest, RefusalsAreWrittenAndTheHandlerNeverRuns) {
  bool ran = false;
  const Handler h = WebSocketHandler([&](WebSocket&) { ran = true; });
  struct Case {
    Request request;
    int status;
    std::string body;
    std::string version;
  };
  std::vector<Case> cases;
  // With no version the reply is 400 and advertises 13. A null Origin gets a bare 403 with no
  // body, and POST gets 405; none of them upgrades.
  cases.push_back({Handshake(), 400, "unsupported WebSocket version\n", "13"});
  cases.push_back({Handshake({{"Sec-WebSocket-Version", "13"}, {"Origin", "null"}}), 403, "", ""});
  Request post = Handshake({{"Sec-WebSocket-Version", "13"}});
  post.method = "POST";
  cases.push_back({post, 405, "Method Not Allowed\n", ""});
  for (auto& c : cases) {
    ResponseRecorder rec;
    rec.OfferWebSocket(std::make_unique<FakeWebSocket>());
    h(c.request, rec);
    EXPECT_EQ(rec.status, c.status);
    EXPECT_EQ(rec.body, c.body);
    EXPECT_EQ(rec.HeaderMap().Get("Sec-WebSocket-Version"), c.version);
    EXPECT_FALSE(rec.upgraded);
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace http
