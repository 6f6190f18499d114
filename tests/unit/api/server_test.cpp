// The API server over real sockets, built as the server mode builds it over a headless
// desktop: libcurl for HTTP, a plain-socket client for the frame streams.
#include "api/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "api/frame_messages.h"
#include "api/hub.h"
#include "api_harness.h"
#include "base/base64.h"
#include "base/log.h"
#include "curl_client.h"
#include "imaging/jpeg.h"
#include "input/input_controller.h"
#include "time_scale.h"
#include "ws_client.h"

namespace api {
namespace {

using http::testing::CurlClient;
using http::testing::WsClient;
using testing::ApiHarness;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

uint64_t LittleEndian(std::string_view bytes) {
  uint64_t v = 0;
  for (size_t i = bytes.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  return v;
}

// Waits until `ok` holds, for up to 5 s.
template <typename Pred>
bool Eventually(Pred ok) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

nlohmann::ordered_json Status(ApiHarness& h, const std::string& method = "GET") {
  CurlClient curl;
  auto reply = curl.Fetch(h.Url("/api/status"), method);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.Get("Content-Type"), "application/json");
  EXPECT_TRUE(reply.body.ends_with("}\n"));
  return nlohmann::ordered_json::parse(reply.body);
}

TEST(ServerTest, StatusDisplayAndCaptureBeforeTheFirstFrame) {
  ApiHarness h({.fps = 0});
  CurlClient curl;

  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    const auto status = Status(h, method);
    std::vector<std::string> keys;
    for (const auto& [k, _] : status.items()) keys.push_back(k);
    EXPECT_THAT(keys, ::testing::ElementsAre("status", "uptime", "capturing", "display", "frame_no",
                                             "connected_clients"));
    EXPECT_EQ(status["status"], "ok");
    EXPECT_TRUE(std::regex_match(status["uptime"].get<std::string>(),
                                 std::regex(R"(\d+(\.\d+)?(ns|µs|ms|s))")))
        << status["uptime"];
    EXPECT_EQ(status["capturing"], false);
    EXPECT_EQ(status["frame_no"], 0);
    EXPECT_EQ(status["connected_clients"], 0);
  }

  auto display = curl.Fetch(h.Url("/api/display"));
  EXPECT_EQ(display.status, 200);
  EXPECT_EQ(display.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(display.body,
            R"({"id":1,"width":640,"height":400,"scale_factor":1,"refresh_rate_hz":60})"
            "\n");
  EXPECT_EQ(Status(h)["display"], nlohmann::ordered_json::parse(display.body));

  auto capture = curl.Fetch(h.Url("/api/capture/once"));
  EXPECT_EQ(capture.status, 503);
  EXPECT_EQ(capture.body, "no frame available\n");
  EXPECT_EQ(capture.headers.Get("X-Content-Type-Options"), "nosniff");
}

TEST(ServerTest, CaptureOnceIsTheNewestFrameAsAFullSizeJPEG) {
  ApiHarness h;
  ASSERT_TRUE(Eventually([&] { return h.capturer().LatestFrame() != nullptr; }));
  CurlClient curl;
  auto reply = curl.Fetch(h.Url("/api/capture/once"), "POST");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.Get("Content-Type"), "image/jpeg");
  auto image = imaging::decodeJPEG(Bytes(reply.body));
  ASSERT_TRUE(image) << image.error().Text();
  EXPECT_EQ(image->Width, 640);
  EXPECT_EQ(image->Height, 400);

  const auto status = Status(h);
  EXPECT_EQ(status["capturing"], true);
  EXPECT_GT(status["frame_no"].get<uint64_t>(), 0u);
}

TEST(ServerTest, RouteTableAnswersOnlyWhatIsRegistered) {
  ApiHarness h({.fps = 0});
  CurlClient curl;

  auto page = curl.Fetch(h.Url("/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(page.headers.Get("Accept-Ranges"), "bytes");
  EXPECT_THAT(page.body, HasSubstr("<title>Pelko Sablune"));
  auto part = curl.Fetch(h.Url("/"), "GET", "", {"Range: bytes=0-14"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "<!doctype html>");

  // The page only at "/"; routes of parts not given, or not built yet, fall to it.
  for (const char* path :
       {"/index.html", "/api/status/", "/api/nothing", "/v1/chat/completions", "/api/analyze",
        "/api/monitor", "/api/pipeline/stats", "/api/config/providers/x"}) {
    SCOPED_TRACE(path);
    auto reply = curl.Fetch(h.Url(path));
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "404 page not found\n");
    EXPECT_EQ(reply.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }

  auto unclean = curl.Fetch(h.Url("/api//status"));
  EXPECT_EQ(unclean.status, 301);
  EXPECT_EQ(unclean.headers.Get("Location"), "/api/status");

  // Preflights end in the CORS layer, whatever the path.
  for (const char* path : {"/api/status", "/nowhere", "/ws/frames", "/api/windows"}) {
    SCOPED_TRACE(path);
    auto reply = curl.Fetch(h.Url(path), "OPTIONS", "", {"Origin: " + h.Origin()});
    EXPECT_EQ(reply.status, 204);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.headers.Get("Access-Control-Allow-Origin"), h.Origin());
    EXPECT_EQ(reply.headers.Get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(reply.headers.Get("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  }

  // The window routes are there, over the capturer.
  auto windows = curl.Fetch(h.Url("/api/windows"));
  EXPECT_EQ(windows.status, 200);
  EXPECT_EQ(windows.body, "{\"count\":0,\"windows\":[]}\n");
}

TEST(ServerTest, JSONStreamSendsEveryFrameAsOneTextMessage) {
  ApiHarness h;
  base::LogCapture log;
  WsClient ws(h.port(), "/ws/frames", h.Origin());
  ASSERT_EQ(ws.Handshake(), 101);
  EXPECT_TRUE(Eventually([&] { return log.Contains("Client connected: " + h.Origin()); }));

  uint64_t last = 0;
  for (int i = 0; i < 3; ++i) {
    auto frame = ws.Next();
    ASSERT_TRUE(frame);
    ASSERT_TRUE(frame->fin);
    ASSERT_EQ(frame->opcode, 1);
    EXPECT_FALSE(frame->masked);
    EXPECT_NE(frame->payload.back(), '\n');
    const auto m = nlohmann::json::parse(frame->payload);
    EXPECT_EQ(m["type"], "frame");
    EXPECT_GT(m["frame_no"].get<uint64_t>(), last);
    last = m["frame_no"];
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    EXPECT_NEAR(m["timestamp"].get<int64_t>(), now, 5000);
    auto jpeg = base::Base64Decode(m["image_b64"].get<std::string>());
    ASSERT_TRUE(jpeg);
    auto image = imaging::decodeJPEG(*jpeg);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->Width, m["width"]);
    EXPECT_EQ(image->Height, m["height"]);
    EXPECT_EQ(image->Width, 640);

    // Text from a stream client is neither answered nor fatal.
    if (i == 0) {
      ASSERT_TRUE(ws.SendText("hello"));
    }
  }
}

TEST(ServerTest, BinaryStreamSendsTheHeaderAndTheJPEG) {
  ApiHarness h;
  base::LogCapture log;
  WsClient ws(h.port(), "/ws/frames/binary", h.Origin());
  ASSERT_EQ(ws.Handshake(), 101);
  auto frame = ws.Next();
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->opcode, 2);
  ASSERT_GT(frame->payload.size(), BinaryFrameMessage::kHeaderSize);
  const std::string_view p = frame->payload;
  EXPECT_EQ(LittleEndian(p.substr(0, 4)), 640u);
  EXPECT_EQ(LittleEndian(p.substr(4, 4)), 400u);
  EXPECT_GT(LittleEndian(p.substr(8, 8)), 0u);
  EXPECT_EQ(LittleEndian(p.substr(16, 4)), p.size() - 20);
  auto image = imaging::decodeJPEG(Bytes(p.substr(20)));
  ASSERT_TRUE(image) << image.error().Text();
  EXPECT_EQ(image->Width, 640);
  EXPECT_EQ(image->Height, 400);
  EXPECT_TRUE(log.Contains("Binary client connected: " + h.Origin()));
}

TEST(ServerTest, StreamClientsAreCountedUntilASendToThemFails) {
  ApiHarness h;
  base::LogCapture log;
  auto json1 = std::make_unique<WsClient>(h.port(), "/ws/frames", h.Origin());
  WsClient json2(h.port(), "/ws/frames", "http://localhost:" + std::to_string(h.port()));
  WsClient binary(h.port(), "/ws/frames/binary", h.Origin());
  for (WsClient* c : {json1.get(), &json2, &binary}) ASSERT_EQ(c->Handshake(), 101);
  ASSERT_TRUE(Eventually([&] { return h.server().hub().ClientCount() == 3; }));
  EXPECT_EQ(Status(h)["connected_clients"], 3);

  // Gone without a word: noticed when a send to it fails.
  json1.reset();
  ASSERT_TRUE(Eventually([&] { return log.Contains("Client disconnected: " + h.Origin()); }));
  EXPECT_TRUE(log.Contains("[Hub] Client unregistered: " + h.Origin() + " (total: 2)"));
  EXPECT_EQ(Status(h)["connected_clients"], 2);
  EXPECT_TRUE(json2.Next());
  EXPECT_TRUE(binary.Next());
}

// The most the kernel holds for a peer that reads nothing: a full send buffer on the server's
// side and the receive buffer a socket starts with (it grows only when the peer reads).
size_t MostBufferedForAStalledPeer() {
  auto third = [](const char* path) {
    std::ifstream in(path);
    size_t low = 0, initial = 0, high = 0;
    in >> low >> initial >> high;
    return std::pair{initial, high};
  };
  return third("/proc/sys/net/ipv4/tcp_wmem").second + third("/proc/sys/net/ipv4/tcp_rmem").first;
}

TEST(ServerTest, AClientThatStopsReadingHoldsUpNeitherTheOthersNorTheCapture) {
  // Large frames, so that the stalled connection's buffers fill within a few seconds.
  desktop::HeadlessConfig config;
  config.displays = {
      desktop::Display{.id = 1, .bounds = {0, 0, 1920, 1080}, .scale = 1.0, .refresh_rate_hz = 60}};
  ApiHarness h({.fps = 30, .desktop = desktop::HeadlessDesktop::New(config)});
  WsClient stalled(h.port(), "/ws/frames/binary", h.Origin());
  WsClient reader(h.port(), "/ws/frames/binary", h.Origin());
  ASSERT_EQ(stalled.Handshake(), 101);
  ASSERT_EQ(reader.Handshake(), 101);
  ASSERT_TRUE(Eventually([&] { return h.server().hub().ClientCount() == 2; }));

  // Once the reader has had more bytes than the kernel can hold for the stalled client, that
  // client's sends wait; the reader still gets new frames, so the capture goes on too.
  const size_t beyond = MostBufferedForAStalledPeer() + (1 << 20);
  size_t bytes = 0;
  uint64_t last = 0;
  while (bytes < beyond) {
    auto frame = reader.Next();
    ASSERT_TRUE(frame) << "the reader stalled after " << bytes << " bytes";
    const uint64_t frameNo = LittleEndian(std::string_view(frame->payload).substr(8, 8));
    EXPECT_GT(frameNo, last);
    last = frameNo;
    bytes += frame->payload.size();
  }
  EXPECT_EQ(h.server().hub().ClientCount(), 2u) << "the stalled client was dropped";
}

// One masked frame of `opcode` as a browser sends it (payloads under 126 bytes).
std::string ClientFrame(int opcode, std::string_view payload) {
  std::string out;
  out += static_cast<char>(0x80 | opcode);
  out += static_cast<char>(0x80 | payload.size());
  const char key[4] = {0x5a, 0x01, 0x7f, 0x33};
  out.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
  return out;
}

// The next frame that is not a frame message; nothing when none came within 5 s.
std::optional<http::testing::WsFrame> NextControlFrame(WsClient& ws) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto frame = ws.Next(5s);
    if (!frame) return std::nullopt;
    if (frame->opcode != 1 && frame->opcode != 2) return frame;
  }
  return std::nullopt;
}

// A stream client's ping is answered while frames flow, and its close frame at once: the
// close comes back, nothing follows it, and the client is gone from the hub.
TEST(ServerTest, StreamsAnswerAPingAndACloseFrame) {
  ApiHarness h;
  base::LogCapture log;
  for (const char* path : {"/ws/frames", "/ws/frames/binary"}) {
    SCOPED_TRACE(path);
    WsClient ws(h.port(), path, h.Origin());
    ASSERT_EQ(ws.Handshake(), 101);
    ASSERT_TRUE(ws.Next());
    ASSERT_TRUE(ws.conn().Send(ClientFrame(0x9, "are you there?")));
    auto pong = NextControlFrame(ws);
    ASSERT_TRUE(pong) << "no pong";
    EXPECT_EQ(pong->opcode, 0xA);
    EXPECT_EQ(pong->payload, "are you there?");

    // Status 1001 (going away) with a reason, as a page being closed sends it.
    ASSERT_TRUE(ws.conn().Send(ClientFrame(0x8, std::string("\x03\xe9", 2) + "bye")));
    auto close = NextControlFrame(ws);
    ASSERT_TRUE(close) << "no close frame";
    EXPECT_EQ(close->opcode, 0x8);
    EXPECT_FALSE(close->masked);
    ASSERT_GE(close->payload.size(), 2u);
    EXPECT_EQ(close->payload.substr(0, 2), std::string("\x03\xe9", 2));
    EXPECT_FALSE(ws.Next(2s)) << "a frame after the close";
    EXPECT_TRUE(ws.conn().eof());
    EXPECT_TRUE(Eventually([&] { return h.server().hub().ClientCount() == 0; }));
  }
  // The hub lets the client go just before the line is written.
  EXPECT_TRUE(Eventually([&] { return log.Contains("Client disconnected: " + h.Origin()); }));
  EXPECT_TRUE(
      Eventually([&] { return log.Contains("Binary client disconnected: " + h.Origin()); }));
}

// What a stream client sends is dropped, but not held without bound: a message announced
// longer than 64 KiB ends the stream with 1009 before its bytes come.
TEST(ServerTest, AStreamClientsLongMessageEndsItsStream) {
  ApiHarness h;
  WsClient ws(h.port(), "/ws/frames", h.Origin());
  ASSERT_EQ(ws.Handshake(), 101);
  ASSERT_TRUE(ws.Next());
  std::string head = {static_cast<char>(0x81), static_cast<char>(0x80 | 127)};
  constexpr uint64_t kAnnounced = (64 << 10) + 1;
  for (int i = 7; i >= 0; --i) head += static_cast<char>(kAnnounced >> (8 * i) & 0xFF);
  head += std::string("\x01\x02\x03\x04", 4);
  ASSERT_TRUE(ws.conn().Send(head));
  auto close = NextControlFrame(ws);
  ASSERT_TRUE(close) << "no close frame";
  EXPECT_EQ(close->opcode, 0x8);
  EXPECT_EQ(close->payload.substr(0, 2), std::string("\x03\xf1", 2));
  EXPECT_TRUE(Eventually([&] { return h.server().hub().ClientCount() == 0; }));
}

// A viewer that takes one message every other frame interval gets frames of the present,
// not a backlog that grows in the buffers of either end while it lags.
TEST(ServerTest, ASlowViewerSeesFreshFrames) {
  desktop::HeadlessConfig config;
  config.displays = {
      desktop::Display{.id = 1, .bounds = {0, 0, 1920, 1080}, .scale = 1.0, .refresh_rate_hz = 60}};
  ApiHarness h({.fps = 30, .desktop = desktop::HeadlessDesktop::New(config)});
  WsClient slow(h.port(), "/ws/frames", h.Origin());
  ASSERT_EQ(slow.Handshake(), 101);
  const auto wallMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const auto start = std::chrono::steady_clock::now();
  int64_t oldest = 0;  // the largest age of a message read in the last two seconds
  while (std::chrono::steady_clock::now() - start < 6s) {
    auto frame = slow.Next();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->opcode, 1);
    const int64_t age =
        wallMs() - nlohmann::json::parse(frame->payload)["timestamp"].get<int64_t>();
    if (std::chrono::steady_clock::now() - start > 4s) oldest = std::max(oldest, age);
    std::this_thread::sleep_for(66ms);
  }
  // Its own pause of two frame intervals plus the way through the server; a message held
  // unread in its receive buffer adds a read interval.
  EXPECT_LT(oldest, testsupport::Scaled(200ms).count()) << "the viewer lags behind the screen";
}

TEST(ServerTest, RefusedHandshakesLeaveNoClient) {
  ApiHarness h;
  base::LogCapture log;
  for (const std::string& origin :
       {std::string(), std::string("null"), std::string("https://attacker.example")}) {
    SCOPED_TRACE(origin);
    WsClient ws(h.port(), "/ws/frames", origin);
    EXPECT_EQ(ws.Handshake(), 403);
  }
  EXPECT_EQ(h.server().hub().ClientCount(), 0u);
  EXPECT_FALSE(log.Contains("Client connected"));
}

TEST(ServerTest, StartLogsItsAddressAndReturnsTheListenerFailure) {
  ApiHarness h({.fps = 0});
  base::LogCapture log;
  auto second = NewServer(std::make_shared<testsupport::DesktopCapturer>(),
                          input::NewInputController(), h.port(), nullptr, nullptr);
  auto started = second->Start();
  ASSERT_FALSE(started);
  const std::string addr = "127.0.0.1:" + std::to_string(h.port());
  EXPECT_THAT(started.error().Text(), HasSubstr("listen tcp " + addr));
  EXPECT_TRUE(log.Contains("API server starting on " + addr));
}

// The server mode runs Start on a thread of its own. A Stop that comes while that thread
// is still registering and binding must end Start there, so the thread can be joined and
// the server destroyed; otherwise the server would be gone while its thread serves it.
TEST(ServerTest, StopWhileStartIsStillListeningEndsStart) {
  for (int round = 0; round < 50; ++round) {
    auto server = NewServer(std::make_shared<testsupport::DesktopCapturer>(),
                            input::NewInputController(), 0, nullptr, nullptr);
    std::promise<base::Result<void>> served;
    auto result = served.get_future();
    std::thread serving([&] { served.set_value(server->Start()); });
    server->Stop();
    const bool ended = result.wait_for(10s) == std::future_status::ready;
    if (!ended) server->Stop();  // it went on serving: end it so that the test can fail cleanly
    serving.join();
    ASSERT_TRUE(ended) << "round " << round;
    EXPECT_TRUE(result.get()) << "round " << round;
  }
}

}  // namespace
}  // namespace api
