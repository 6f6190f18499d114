// The server on a screen resized while it runs (xrandr on a private Xvfb with openbox): what
// /api/display reports, what /api/capture/once shows and where a posted move lands agree
// with the screen as it is now, after it shrinks and after it grows back.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <thread>

#include "imaging/jpeg.h"
#include "local_http.h"
#include "subprocess.h"
#include "unit/http/ws_client.h"
#include "xvfb_session.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Subprocess;

constexpr auto kWait = 20s;

void run(const testsupport::XvfbSession& x, std::vector<std::string> argv) {
  auto p = x.Run(argv);
  auto status = p->Wait(10s);
  ASSERT_TRUE(status && status->code == 0) << argv[0] << ": " << p->Stderr();
}

// Whether the decoded pixel at (x, y) is near 0xRRGGBB (the JPEG is lossy).
bool near(const imaging::Image& img, int x, int y, uint32_t rgb) {
  const uint8_t* p = img.Pixels.get() + (static_cast<size_t>(y) * img.Width + x) * 4;
  auto close = [](int a, int b) { return std::abs(a - b) <= 24; };
  return close(p[2], (rgb >> 16) & 0xFF) && close(p[1], (rgb >> 8) & 0xFF) &&
         close(p[0], rgb & 0xFF);
}

// A client of /ws/frames/binary: each message is the frame's width, height and number and
// the JPEG's length (little-endian), then the JPEG.
class BinaryStream {
 public:
  struct Message {
    uint32_t width = 0, height = 0;
    std::string jpeg;
  };
  explicit BinaryStream(int port)
      : ws_(port, "/ws/frames/binary", "http://localhost:" + std::to_string(port)) {
    EXPECT_EQ(ws_.Handshake(), 101);
  }

  std::optional<Message> Next() {
    auto frame = ws_.Next();
    if (!frame || frame->payload.size() < 20) return std::nullopt;
    const std::string& body = frame->payload;
    auto u32 = [&](size_t at) {
      uint32_t v;
      std::memcpy(&v, body.data() + at, 4);
      return v;
    };
    return Message{.width = u32(0), .height = u32(4), .jpeg = body.substr(20)};
  }

 private:
  http::testing::WsClient ws_;
};

TEST(ScreenResizeTest, DisplayCaptureAndPointerFollowTheScreen) {
  if (!testsupport::XvfbAvailable()) GTEST_SKIP() << "Xvfb or openbox is not installed";
  auto x = testsupport::XvfbSession::Start({.width = 2560, .height = 1440});
  run(*x, {"xrandr", "--newmode", "small", "74.25", "1280", "1390", "1430", "1650", "720", "725",
           "730", "750"});
  run(*x, {"xrandr", "--addmode", "screen", "small"});
  run(*x, {"xsetroot", "-solid", "#C00000"});

  const int port = testsupport::FreePort();
  auto server = x->Run({PELKO_BINARY, "-port=" + std::to_string(port), "-open-browser=false",
                        "-shm=false", "-fps=10"});
  ASSERT_TRUE(server->WaitForStdout("Press Ctrl+C to stop.", kWait)) << server->Stderr();
  BinaryStream stream(port);  // streams across every change

  // The screen is `width` × `height` and painted `rgb`: the server says so everywhere, in
  // the end (the paint takes a frame to arrive).
  auto agrees = [&](int width, int height, uint32_t rgb) {
    // The stream comes to the new size and paint; a message of that size says it is.
    bool streamed = false;
    while (auto m = stream.Next()) {
      auto img = imaging::decodeJPEG(
          std::span(reinterpret_cast<const uint8_t*>(m->jpeg.data()), m->jpeg.size()));
      if (!img) {
        ADD_FAILURE() << img.error().Text();
        return false;
      }
      EXPECT_EQ(img->Width, static_cast<int>(m->width));
      EXPECT_EQ(img->Height, static_cast<int>(m->height));
      streamed =
          img->Width == width && img->Height == height && near(*img, width / 4, height / 4, rgb);
      if (streamed) break;
      if (img->Width != width || img->Height != height) {
        EXPECT_FALSE(near(*img, width / 4, height / 4, rgb))
            << "a " << img->Width << "x" << img->Height << " frame of a screen that is " << width
            << "x" << height;
      }
    }
    EXPECT_TRUE(streamed) << "the binary stream never showed the screen as it is";
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      auto display =
          nlohmann::json::parse(testsupport::HttpGet(port, "/api/display").body, nullptr, false);
      auto shot = testsupport::HttpGet(port, "/api/capture/once");
      auto img = imaging::decodeJPEG(
          std::span(reinterpret_cast<const uint8_t*>(shot.body.data()), shot.body.size()));
      last = fmt::format("display {}, capture {}", display.dump(),
                         img ? fmt::format("{}x{}", img->Width, img->Height) : img.error().Text());
      if (!img || display.value("width", 0) != width || display.value("height", 0) != height ||
          img->Width != width || img->Height != height ||
          !near(*img, width - 40, height - 40, rgb) || !near(*img, width / 4, height / 4, rgb))
        continue;
      // A place in the frame is that place on the screen.
      const int px = width - 7, py = height - 5;
      auto moved = testsupport::HttpRequest(
          "POST", port, "/api/action",
          nlohmann::json{{"action", "move"}, {"params", {{"x", px}, {"y", py}}}}.dump());
      EXPECT_EQ(moved.status, 200) << moved.body;
      auto pos = nlohmann::json::parse(testsupport::HttpGet(port, "/api/action/mouse").body,
                                       nullptr, false);
      EXPECT_EQ(pos["data"].value("x", -1), px) << pos.dump();
      EXPECT_EQ(pos["data"].value("y", -1), py) << pos.dump();
      return true;
    }
    ADD_FAILURE() << "last seen: " << last;
    return false;
  };
  ASSERT_TRUE(agrees(2560, 1440, 0xC00000));

  run(*x, {"xrandr", "--output", "screen", "--mode", "small"});
  run(*x, {"xsetroot", "-solid", "#00A000"});
  ASSERT_TRUE(agrees(1280, 720, 0x00A000));

  run(*x, {"xrandr", "--output", "screen", "--mode", "2560x1440"});
  run(*x, {"xsetroot", "-solid", "#A0A000"});
  ASSERT_TRUE(agrees(2560, 1440, 0xA0A000));

  server->Signal(SIGTERM);
  EXPECT_TRUE(server->WaitForStdout("Bye!", kWait)) << server->Stderr();
}

}  // namespace
