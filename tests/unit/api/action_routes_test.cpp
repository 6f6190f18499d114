#include "api/action_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "action_fixture.h"
#include "api/action_messages.h"
#include "base/log.h"
#include "http/response_recorder.h"
#include "request_builder.h"

namespace api {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

struct Reply {
  int status;
  std::string body;
};

class ActionRoutesTest : public input::testing::ActionFixture {
 protected:
  Reply Serve(const std::string& route, const std::string& method, const std::string& body) {
    http::ResponseRecorder rec;
    const http::Request r = http::testing::MakeRequest(method, route, {}, body);
    const input::ActionService actions(inputCtrl_, guardrails);
    if (route == "/api/action") {
      handleAction(actions, r, rec);
    } else if (route == "/api/action/batch") {
      handleActionBatch(actions, r, rec);
    } else {
      handleMousePosition(actions, r, rec);
    }
    EXPECT_EQ(rec.HeaderMap().Get("Content-Type"), "application/json");
    return {rec.status, rec.body};
  }
  Reply Post(const std::string& route, const std::string& body) {
    return Serve(route, "POST", body);
  }

  input::ActionGuardrails* guardrails = guardrails_.get();
  base::LogCapture log_;
};

TEST_F(ActionRoutesTest, WrongMethodsAndBadBodiesRunNothing) {
  std::string huge = "[";
  for (std::size_t i = 0; i <= kMaxBatchActions; ++i)
    huge += R"({"action":"click","params":{"x":1}},)";
  huge.back() = ']';
  struct Case {
    std::string route, method, body;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"/api/action", "GET", R"({"action":"click","params":{}})", 405,
       R"({"ok":false,"action":"","error":"method not allowed, use POST"})"},
      {"/api/action/batch", "GET", "[]", 405, R"({"ok":false,"action":"","error":"use POST"})"},
      {"/api/action", "POST", "hello", 400,
       R"({"ok":false,"action":"","error":"invalid JSON: parse error at line 1, column 1: )"
       R"(syntax error while parsing value - invalid literal; last read: 'h'"})"},
      {"/api/action", "POST", "", 400,
       R"({"ok":false,"action":"","error":"invalid JSON: parse error at line 1, column 1: )"
       R"(syntax error while parsing value - unexpected end of input; expected '[', '{', or a )"
       R"(literal"})"},
      {"/api/action", "POST", R"({"action":5})", 400,
       R"({"ok":false,"action":"","error":"invalid JSON: cannot unmarshal number 5 into field )"
       R"(ActionRequest.action of type string"})"},
      {"/api/action", "POST", R"([{"action":"click","params":{}}])", 400,
       R"({"ok":false,"action":"","error":"invalid JSON: cannot unmarshal array into )"
       R"(ActionRequest"})"},
      {"/api/action/batch", "POST", R"({"action":"click","params":{}})", 400,
       R"({"ok":false,"action":"","error":"invalid JSON array"})"},
      {"/api/action/batch", "POST", "<html>", 400,
       R"({"ok":false,"action":"","error":"invalid JSON array"})"},
      // One bad item refuses the whole batch before its first item runs.
      {"/api/action/batch", "POST", R"([{"action":"click","params":{}},5])", 400,
       R"({"ok":false,"action":"","error":"invalid JSON array"})"},
      {"/api/action/batch", "POST", R"([{"action":"click","params":{}},)", 400,
       R"({"ok":false,"action":"","error":"invalid JSON array"})"},
      {"/api/action/batch", "POST", huge, 400,
       R"({"ok":false,"action":"","error":"batch too large: 1001 actions, at most 1000"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.route + " " + c.body.substr(0, 40));
    const Reply reply = Serve(c.route, c.method, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply + "\n");
  }
  EXPECT_THAT(Timeline(), IsEmpty());
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(ActionRoutesTest, OneActionRunsAndAnswers) {
  // What follows the request's JSON value is ignored.
  Reply r = Post("/api/action", R"({"action":"click","params":{"x":100,"y":200},"id":7} trailing)");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true,\"action\":\"click\"}\n");
  EXPECT_THAT(Timeline(),
              ElementsAre("LeftMouseDown 100,200", "sleep 50ms", "LeftMouseUp 100,200"));

  r = Post("/api/action", R"({"action":"mouse_position"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true,\"action\":\"mouse_position\",\"data\":{\"x\":100,\"y\":200}}\n");
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(ActionRoutesTest, ExecutorErrorsAnswer500AndAreLogged) {
  Reply r = Post("/api/action", R"({"action":"jump"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"ok\":false,\"action\":\"jump\",\"error\":\"unknown action: jump\"}\n");
  EXPECT_THAT(log_.Lines(), ElementsAre("[Action] jump failed: unknown action: jump"));

  r = Post("/api/action", R"({"action":"click"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body,
              StartsWith(R"({"ok":false,"action":"click","error":"invalid click params: )"));
  r = Post("/api/action", R"({"action":"double_click"})");
  EXPECT_THAT(r.body, HasSubstr(R"("error":"invalid params: )"));
  EXPECT_THAT(Timeline(), IsEmpty());
}

// The guardrails and the executor read the same parameters: whatever could
// type a keyword or press a blocked combination is refused or fails to decode.
TEST_F(ActionRoutesTest, GuardrailsSeeExactlyWhatWouldRun) {
  struct Case {
    std::string action, params;
    int status;
    std::string typed;  // what reached the keyboard
  };
  const std::vector<Case> cases = {
      {"type", R"({"text":"sudo ls"})", 403, ""},
      {"type", R"({"text":"\u0053udo"})", 403, ""},
      {"type", R"({"text":"a","text":"sudo"})", 403, ""},
      {"type", R"({"text":"sudo","text":"ok"})", 200, "ok"},
      {"type", R"({"TEXT":"sudo"})", 200, ""},
      {"type", R"({"text":["sudo"]})", 500, ""},
      {"type", R"("sudo")", 500, ""},
      {"hotkey", R"({"keys":[12,55]})", 403, ""},
      {"hotkey", R"({"keys":[55,1],"keys":[55,12]})", 403, ""},
      {"hotkey", R"({"keys":[55,12.0]})", 500, ""},
      {"hotkey", R"({"keys":[55,65548]})", 500, ""},  // 12 if it wrapped
      {"hotkey", R"({"keys":[55,"12"]})", 500, ""},
      {"hotkey", R"({"KEYS":[55,12]})", 500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.params);
    Reset();
    const Reply r =
        Post("/api/action", R"({"action":")" + c.action + R"(","params":)" + c.params + "}");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Typed(), c.typed);
    if (c.action == "hotkey") {
      EXPECT_THAT(Timeline(), IsEmpty());
    }
  }
  Reset();
  log_.Clear();
  const Reply r = Post("/api/action", R"({"action":"type","params":{"text":"SUDO"}})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body,
            "{\"ok\":false,\"action\":\"type\",\"error\":\"Text contains sensitive keyword 'sudo', "
            "action blocked\"}\n");
  EXPECT_THAT(log_.Lines(), ElementsAre("[Guardrails] BLOCKED type from rest-api: Text contains "
                                        "sensitive keyword 'sudo', action blocked"));

  guardrails = nullptr;  // without guardrails nothing is checked
  EXPECT_EQ(Post("/api/action", R"({"action":"type","params":{"text":"sudo"}})").status, 200);
  EXPECT_EQ(Typed(), "sudo");
}

TEST_F(ActionRoutesTest, BatchRunsEveryItemInOrderAndAnswersEach) {
  const Reply r = Post("/api/action/batch", R"([{"action":"move","params":{"x":1,"y":2}},)"
                                            R"({"action":"type","params":{"text":"rm -rf"}},)"
                                            R"({"action":"jump"},)"
                                            R"(null,)"
                                            R"({"action":"mouse_position","params":5}])");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"([{"ok":true,"action":"move"},)"
            R"({"ok":false,"action":"type","error":"Text contains sensitive keyword 'rm', action )"
            R"(blocked"},)"
            R"({"ok":false,"action":"jump","error":"unknown action: jump"},)"
            R"({"ok":false,"action":"","error":"unknown action: "},)"
            R"({"ok":true,"action":"mouse_position","data":{"x":1,"y":2}}])"
            "\n");
  EXPECT_THAT(Timeline(), ElementsAre("MouseMoved 1,2"));
  // Only the guardrails' refusal is logged; a batch logs nothing itself.
  EXPECT_THAT(log_.Lines(),
              ElementsAre("[Guardrails] BLOCKED type from rest-api-batch: Text contains sensitive "
                          "keyword 'rm', action blocked"));

  EXPECT_EQ(Post("/api/action/batch", "[]").body, "[]\n");
  EXPECT_EQ(Post("/api/action/batch", "null").body, "[]\n");
}

TEST_F(ActionRoutesTest, MouseRouteAnswersAnyMethod) {
  for (std::string method : {"GET", "POST", "DELETE"}) {
    const Reply r = Serve("/api/action/mouse", method, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              "{\"ok\":true,\"action\":\"mouse_position\",\"data\":{\"x\":100,\"y\":100}}\n");
  }
}

class MockInputController : public input::InputController {
 public:
  MOCK_METHOD(base::Result<void>, Click, (int, int, input::MouseButton), (override));
  MOCK_METHOD(base::Result<void>, DoubleClick, (int, int), (override));
  MOCK_METHOD(base::Result<void>, Drag, (const base::Context&, int, int, int, int), (override));
  MOCK_METHOD(base::Result<input::MousePosition>, GetMousePosition, (), (override));
  MOCK_METHOD(base::Result<void>, Hotkey, (const base::Context&, const std::vector<input::Key>&),
              (override));
  MOCK_METHOD(base::Result<void>, KeyDown, (input::Key), (override));
  MOCK_METHOD(base::Result<void>, KeyPress, (input::Key), (override));
  MOCK_METHOD(base::Result<void>, KeyUp, (input::Key), (override));
  MOCK_METHOD(base::Result<void>, MoveTo, (int, int), (override));
  MOCK_METHOD(base::Result<void>, MoveToSmooth, (const base::Context&, int, int, int), (override));
  MOCK_METHOD(base::Result<void>, Scroll, (int, int, int, int), (override));
  MOCK_METHOD(base::Result<void>, Type, (const base::Context&, std::string_view), (override));
};

TEST(MouseRouteTest, AFailedReadNamesNoAction) {
  ::testing::StrictMock<MockInputController> inputCtrl;
  EXPECT_CALL(inputCtrl, GetMousePosition())
      .WillOnce(::testing::Return(base::Fail(base::Error("pointer unavailable"))));
  http::ResponseRecorder rec;
  handleMousePosition(input::ActionService(inputCtrl),
                      http::testing::MakeRequest("GET", "/api/action/mouse"), rec);
  EXPECT_EQ(rec.status, 500);
  EXPECT_EQ(rec.body, "{\"ok\":false,\"action\":\"\",\"error\":\"pointer unavailable\"}\n");
}

}  // namespace
}  // namespace api
