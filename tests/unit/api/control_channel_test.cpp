/*
 * Drives the control WebSocket handler with a scripted connection, then checks its replies, the
 * input it produced and its log lines. ScriptedWebSocket hands out queued messages and records
 * everything sent. Once its inbox is empty, Receive fails, and that failure is what ends the
 * handler's loop. The first test goes through the registered route, the CORS middleware and the
 * upgrade, with guardrails on. The second calls handleControl directly, with none.
 */
#include "api/control_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "action_fixture.h"
#include "base/log.h"
#include "http/mux.h"
#include "http/response_recorder.h"
#include "http/safety.h"
#include "request_builder.h"

namespace api {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A connection that delivers a script of messages, then fails to receive.
class ScriptedWebSocket final : public http::WebSocket {
 public:
  // State shared between the test and the connection, so the test can still read what was sent
  // after ownership of the connection passes to the recorder.
  struct Record {
    std::deque<Message> inbox;
    std::vector<std::string> sent;
    bool closed = false;
  };

  explicit ScriptedWebSocket(std::shared_ptr<Record> record) : record_(std::move(record)) {}

  const std::string& RemoteAddr() const override { return addr_; }
  const std::string& Subprotocol() const override { return protocol_; }
  base::Result<void> SendText(std::string_view data) override {
    record_->sent.emplace_back(data);
    return base::Ok();
  }
  // Binary sends land in the same list as text ones, so the test sees every reply in a single
  // order.
  base::Result<void> SendBinary(std::string_view data) override { return SendText(data); }
  base::Result<Message> Receive(std::size_t) override {
    // Running out of script looks like a closed connection: the handler must then stop and close
    // the socket, as the closed flag checks.
    if (record_->inbox.empty()) return base::Fail(base::Error("websocket: connection closed"));
    Message m = std::move(record_->inbox.front());
    record_->inbox.pop_front();
    return m;
  }
  void Close() override { record_->closed = true; }

 private:
  std::shared_ptr<Record> record_;
  // Reported as the remote address, which the handler's connect log line shows.
  std::string addr_ = "http://localhost:8090";
  std::string protocol_;
};

class ControlChannelTest : public input::testing::ActionFixture {};

TEST_F(ControlChannelTest, AnswersEachCommandInOrderUntilTheConnectionEnds) {
  struct Step {
    std::string message;
    bool binary;
    std::string reply;
  };
  // Each step is one incoming message and the one reply it must draw. Malformed text, an empty
  // message, trailing data after the object, a JSON array and a non-string type all count as
  // invalid JSON. A type other than "command" is still accepted and run.
  const std::vector<Step> script = {
      {"hello", false, R"({"error":"invalid JSON","type":"error"})"},
      {"", false, R"({"error":"invalid JSON","type":"error"})"},
      {R"({"action":"click","params":{"x":1}} {})", false,
       R"({"error":"invalid JSON","type":"error"})"},
      {R"(["click"])", false, R"({"error":"invalid JSON","type":"error"})"},
      {R"({"type":5,"action":"click","params":{"x":1}})", false,
       R"({"error":"invalid JSON","type":"error"})"},
      {R"({"action":"mouse_position"})", false,
       R"({"action":"mouse_position","data":{"x":100,"y":100},"ok":true,"type":"result"})"},
      {R"({"type":"anything","action":"click","params":{"x":3,"y":4}})", false,
       R"({"action":"click","data":null,"ok":true,"type":"result"})"},
      {R"({"type":"command","action":"jump"})", false,
       R"({"error":"unknown action: jump","type":"error"})"},
      {R"({"type":"command","action":"type","params":{"text":"sudo"}})", false,
       R"({"error":"Text contains sensitive keyword 'sudo', action blocked","type":"error"})"},
      {R"({"action":"hotkey","params":{"keys":[]}})", false,
       R"({"error":"no keys specified","type":"error"})"},
      {R"({"action":"move","params":{"x":7,"y":8}})", true,
       R"({"action":"move","data":null,"ok":true,"type":"result"})"},
  };
  auto record = std::make_shared<ScriptedWebSocket::Record>();
  std::vector<std::string> want;
  for (const auto& s : script) {
    // The second field marks the message as binary; the last step is binary and must be answered
    // just like text.
    record->inbox.push_back({s.message, s.binary});
    want.push_back(s.reply);
  }

  // Through the registered route, the handshake and the safety layer.
  http::ServeMux mux;
  // Built with guardrails, so the "sudo" text is refused and logged rather than typed.
  const input::ActionService actions(inputCtrl_, guardrails_.get());
  RegisterControlRoute(mux, actions);
  http::ResponseRecorder rec;
  rec.OfferWebSocket(std::make_unique<ScriptedWebSocket>(record));
  base::LogCapture log;
  // The request carries an Origin equal to the connection's address; the middleware has to let it
  // through for the upgrade asserted below to happen.
  http::corsMiddleware(mux.AsHandler())(
      http::testing::MakeRequest("GET", "/ws/control",
                                 {{"Upgrade", "websocket"},
                                  {"Connection", "Upgrade"},
                                  {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                  {"Sec-WebSocket-Version", "13"},
                                  {"Origin", "http://localhost:8090"}}),
      rec);

  ASSERT_TRUE(rec.upgraded);
  EXPECT_THAT(record->sent, ElementsAreArray(want));
  EXPECT_TRUE(record->closed);
  // Only the click and the move reach the controller. The click at 3,4 is a press and a release 50
  // ms apart, and the invalid and refused commands produce no input.
  EXPECT_THAT(Timeline(),
              ElementsAre("LeftMouseDown 3,4", "sleep 50ms", "LeftMouseUp 3,4", "MouseMoved 7,8"));
  EXPECT_THAT(log.Lines(),
              ElementsAre("Control client connected: http://localhost:8090",
                          "[Guardrails] BLOCKED type from ws-control: Text contains sensitive "
                          "keyword 'sudo', action blocked"));
}

TEST_F(ControlChannelTest, WithoutGuardrailsEveryCommandRuns) {
  auto record = std::make_shared<ScriptedWebSocket::Record>();
  record->inbox.push_back({R"({"action":"type","params":{"text":"sudo"}})", false});
  ScriptedWebSocket conn(record);
  base::LogCapture log;
  // Called directly, without route or handshake; an ActionService without guardrails lets the same
  // "sudo" text through to the controller.
  handleControl(base::Context::Background(), input::ActionService(inputCtrl_), conn);
  EXPECT_THAT(record->sent,
              ElementsAre(R"({"action":"type","data":null,"ok":true,"type":"result"})"));
  EXPECT_EQ(Typed(), "sudo");
}

}  // namespace
}  // namespace api
