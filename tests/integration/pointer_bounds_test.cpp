// Coordinates off the screen, sent by every road an action takes (REST, the control channel,
// MCP), put the pointer on the screen's nearest point, as the platform does: never wrapped
// around by the X protocol's 16 bits, never left off the screen on the headless desktop.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "local_http.h"
#include "subprocess.h"
#include "unit/http/raw_conn.h"
#include "xvfb_session.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Subprocess;
namespace fs = std::filesystem;

constexpr auto kWait = 20s;

struct Place {
  int64_t x, y;
};

// Asked-for places and where the pointer must then be on a `width` × `height` screen.
std::vector<std::pair<Place, Place>> cases(int64_t width, int64_t height) {
  const int64_t r = width - 1, b = height - 1;
  return {
      {{40000, 300}, {r, 300}},               // beyond 16 bits: would wrap to the left
      {{width, height}, {r, b}},              // one past the last point
      {{-40000, -5}, {0, 0}},                 // would wrap to the right
      {{300, 65536 + 20}, {300, b}},          // would wrap to y = 20
      {{70000, -70000}, {r, 0}},              // both, in both directions
      {{2147483647, -2147483648LL}, {r, 0}},  // the ends of the coordinates' range
      {{r, b}, {r, b}},                       // the corner itself stays
  };
}

nlohmann::json params(Place p) { return {{"x", p.x}, {"y", p.y}}; }

Place placeOf(const nlohmann::json& j) {
  return {j.at("x").get<int64_t>(), j.at("y").get<int64_t>()};
}

// The control channel as a minimal WebSocket client: text messages out (masked with a zero
// key), text messages in.
class ControlChannel {
 public:
  explicit ControlChannel(int port) : conn_(port) {
    const std::string p = std::to_string(port);
    EXPECT_TRUE(conn_.Send("GET /ws/control HTTP/1.1\r\nHost: 127.0.0.1:" + p +
                           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                           "Sec-WebSocket-Version: 13\r\nOrigin: http://localhost:" +
                           p + "\r\n\r\n"));
    EXPECT_TRUE(conn_.ReadUntil("\r\n\r\n"));
    EXPECT_EQ(conn_.TakeThrough("\r\n\r\n").rfind("HTTP/1.1 101", 0), 0u);
  }

  nlohmann::json Command(const std::string& action, const nlohmann::json& params) {
    const std::string text =
        nlohmann::json{{"type", "command"}, {"action", action}, {"params", params}}.dump();
    std::string frame = {'\x81'};
    if (text.size() < 126) {
      frame += static_cast<char>(0x80 | text.size());
    } else {
      frame += '\xfe';
      frame += static_cast<char>(text.size() >> 8);
      frame += static_cast<char>(text.size() & 0xff);
    }
    frame += std::string(4, '\0');  // the mask key: the payload goes as it is
    EXPECT_TRUE(conn_.Send(frame + text));
    EXPECT_TRUE(conn_.ReadAtLeast(2));
    size_t length = static_cast<uint8_t>(conn_.buffer()[1]) & 0x7f, head = 2;
    if (length == 126) {
      EXPECT_TRUE(conn_.ReadAtLeast(4));
      length =
          static_cast<uint8_t>(conn_.buffer()[2]) << 8 | static_cast<uint8_t>(conn_.buffer()[3]);
      head = 4;
    }
    EXPECT_TRUE(conn_.ReadAtLeast(head + length));
    conn_.Take(head);
    return nlohmann::json::parse(conn_.Take(length), nullptr, false);
  }

 private:
  http::testing::RawConn conn_;
};

// The server mode on `env`'s desktop, checked over REST and the control channel.
void checkServerRoads(const std::map<std::string, std::string>& env,
                      const testsupport::XvfbSession* x, int64_t width, int64_t height) {
  const int port = testsupport::FreePort();
  std::vector<std::string> argv = {PELKO_BINARY, "-port=" + std::to_string(port),
                                   "-open-browser=false", "-shm=false"};
  auto server = x ? x->Run(argv, {.env = env}) : Subprocess::Start({.argv = argv, .env = env});
  ASSERT_TRUE(server->WaitForStdout("Press Ctrl+C to stop.", kWait)) << server->Stderr();
  ASSERT_EQ(testsupport::HttpGetOnceUp(port, "/api/status", kWait).status, 200);
  ControlChannel control(port);
  // Elsewhere first, so that each road has to move the pointer itself.
  auto moveAway = [port] {
    (void)testsupport::HttpRequest("POST", port, "/api/action",
                                   R"({"action":"move","params":{"x":1,"y":1}})");
  };
  for (const auto& [asked, expected] : cases(width, height)) {
    SCOPED_TRACE(params(asked).dump());
    for (const std::string action : {"click", "move"}) {
      SCOPED_TRACE(action);
      moveAway();
      const std::string body = nlohmann::json{{"action", action}, {"params", params(asked)}}.dump();
      auto done = testsupport::HttpRequest("POST", port, "/api/action", body);
      EXPECT_EQ(done.status, 200) << done.body;
      auto pos = nlohmann::json::parse(testsupport::HttpGet(port, "/api/action/mouse").body);
      Place got = placeOf(pos["data"]);
      EXPECT_EQ(got.x, expected.x) << "REST";
      EXPECT_EQ(got.y, expected.y) << "REST";

      moveAway();
      auto reply = control.Command(action, params(asked));
      EXPECT_EQ(reply["ok"], true) << reply.dump();
      reply = control.Command("mouse_position", nlohmann::json::object());
      got = placeOf(reply["data"]);
      EXPECT_EQ(got.x, expected.x) << "control channel " << reply.dump();
      EXPECT_EQ(got.y, expected.y) << "control channel " << reply.dump();
    }
  }
  server->Signal(SIGINT);
  auto status = server->Wait(kWait);
  EXPECT_TRUE(status && status->code == 0) << server->Stderr();
}

// The MCP mode on `env`'s desktop: a scroll (approved without asking) at each place, then
// the pointer position.
void checkMcpRoad(std::map<std::string, std::string> env, const testsupport::XvfbSession* x,
                  int64_t width, int64_t height) {
  const fs::path input =
      fs::temp_directory_path() / ("pelko-pointer-bounds-" + std::to_string(getpid()) + ".jsonl");
  const auto all = cases(width, height);
  {
    std::ofstream lines(input);
    lines << R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
             R"("2024-11-05","capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
          << "\n"
          << R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
          << "\n";
    int id = 0;
    for (const auto& [asked, expected] : all) {
      nlohmann::json args = params(asked);
      args["delta_y"] = 0;
      // Elsewhere first, so that the scroll has to move the pointer itself.
      for (const auto& [name, arguments] :
           {std::pair{"scroll", nlohmann::json{{"x", 1}, {"y", 1}, {"delta_y", 0}}},
            std::pair{"scroll", args}, std::pair{"mouse_position", nlohmann::json::object()}})
        lines << nlohmann::json{{"jsonrpc", "2.0"},
                                {"id", ++id},
                                {"method", "tools/call"},
                                {"params", {{"name", name}, {"arguments", arguments}}}}
                     .dump()
              << "\n";
    }
  }
  std::vector<std::string> argv = {PELKO_BINARY, "-mcp", "-shm=false"};
  Subprocess::Options options{.argv = argv, .env = env, .stdinPath = input.string()};
  auto mcp = x ? x->Run(argv, options) : Subprocess::Start(options);
  auto status = mcp->Wait(kWait);
  fs::remove(input);
  ASSERT_TRUE(status && status->code == 0) << mcp->Stderr();

  std::map<int, nlohmann::json> replies;
  std::istringstream out(mcp->Stdout());
  for (std::string line; std::getline(out, line);) {
    auto reply = nlohmann::json::parse(line, nullptr, false);
    if (reply.is_object() && reply["id"].is_number()) replies[reply["id"].get<int>()] = reply;
  }
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& [asked, expected] = all[i];
    SCOPED_TRACE(params(asked).dump());
    const nlohmann::json& scrolled = replies[static_cast<int>(3 * i + 2)];
    ASSERT_TRUE(scrolled["result"].is_object()) << scrolled.dump();
    EXPECT_FALSE(scrolled["result"].value("isError", false)) << scrolled.dump();
    const nlohmann::json& position = replies[static_cast<int>(3 * i + 3)];
    ASSERT_TRUE(position["result"]["content"].is_array()) << position.dump();
    Place got = placeOf(nlohmann::json::parse(
        position["result"]["content"][0]["text"].get<std::string>(), nullptr, false));
    EXPECT_EQ(got.x, expected.x);
    EXPECT_EQ(got.y, expected.y);
  }
}

TEST(PointerBoundsTest, HeadlessDesktopOnEveryRoad) {
  const std::map<std::string, std::string> env = {
      {"PELKO_DESKTOP", "headless"},
      {"PELKO_HEADLESS", R"({"displays":[{"width":1512,"height":982,"scale":2}]})"}};
  checkServerRoads(env, nullptr, 1512, 982);
  checkMcpRoad(env, nullptr, 1512, 982);
}

TEST(PointerBoundsTest, X11DesktopOnEveryRoad) {
  if (!testsupport::XvfbAvailable()) GTEST_SKIP() << "Xvfb or openbox is not installed";
  auto x = testsupport::XvfbSession::Start({.width = 1280, .height = 800});
  const std::map<std::string, std::string> env = {{"PELKO_DESKTOP", "x11"}};
  checkServerRoads(env, x.get(), 1280, 800);
  checkMcpRoad(env, x.get(), 1280, 800);
}

}  // namespace
