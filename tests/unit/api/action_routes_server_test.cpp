// The remote-control routes over real sockets: libcurl for the REST routes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "action_fixture.h"
#include "api/action_routes.h"
#include "curl_client.h"
#include "http/mux.h"
#include "http/safety.h"
#include "server_fixture.h"

namespace api {
namespace {

using ::testing::ElementsAre;

class ActionRoutesServerTest : public input::testing::ActionFixture {
 protected:
  ActionRoutesServerTest() { RegisterActionRoutes(mux_, actions_); }
  const input::ActionService actions_{inputCtrl_, guardrails_.get()};
  http::ServeMux mux_;
  http::testing::ServerFixture server_{http::corsMiddleware(mux_.AsHandler())};
  http::testing::CurlClient curl_;
};

TEST_F(ActionRoutesServerTest, ActionsArriveOverHTTP) {
  auto r = curl_.Fetch(server_.Url("/api/action"), "POST",
                       R"({"action":"click","params":{"x":100,"y":200,"button":1}})",
                       {"Content-Type: application/json"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"ok\":true,\"action\":\"click\"}\n");
  EXPECT_THAT(Timeline(),
              ElementsAre("RightMouseDown 100,200", "sleep 50ms", "RightMouseUp 100,200"));

  r = curl_.Fetch(
      server_.Url("/api/action/batch"), "POST",
      R"([{"action":"move","params":{"x":5,"y":6}},{"action":"hotkey","params":{"keys":[55,12]}}])");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"js([{"ok":true,"action":"move"},{"ok":false,"action":"hotkey","error":"Blocked )js"
            R"js(dangerous hotkey: Cmd+Q (Quit application)"}])js"
            "\n");

  r = curl_.Fetch(server_.Url("/api/action/mouse"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true,\"action\":\"mouse_position\",\"data\":{\"x\":5,\"y\":6}}\n");
}

}  // namespace
}  // namespace api
