// The binary frame stream of a real X screen: a private Xvfb with openbox, a window of a
// known colour, and the JPEGs the stream sends read back pixel by pixel.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "api/server.h"
#include "api_harness.h"
#include "curl_client.h"
#include "desktop/x11/x11_desktop.h"
#include "imaging/jpeg.h"
#include "subprocess.h"
#include "ws_client.h"
#include "xvfb_session.h"

namespace api {
namespace {

using namespace std::chrono_literals;

struct Colour {
  int r, g, b;
};

// The colour at (x, y) of a decoded picture (blue, green, red, alpha bytes).
Colour At(const imaging::Image& image, int x, int y) {
  const uint8_t* p = image.Pixels.get() + (static_cast<size_t>(y) * image.Width + x) * 4;
  return {p[2], p[1], p[0]};
}

bool Near(Colour a, Colour b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

TEST(ServerX11Test, BinaryStreamShowsAWindowInItsOwnColour) {
  if (!testsupport::XvfbAvailable()) GTEST_SKIP() << "Xvfb or openbox is not installed";
  auto x = testsupport::XvfbSession::Start({.width = 800, .height = 600});
  auto x11 = desktop::NewX11Desktop(x->Display());
  ASSERT_TRUE(x11) << x11.error().Text();
  testing::ApiHarness h({.fps = 10, .desktop = std::move(*x11)});

  http::testing::WsClient ws(h.port(), "/ws/frames/binary", h.Origin());
  ASSERT_EQ(ws.Handshake(), 101);

  // Red 208, green 64, blue 32: a swap of red and blue shows.
  const Colour colour{208, 64, 32};
  auto probe = x->Run({PELKO_TEST_BIN_DIR "/pelko-x-probe", "--title", "stream", "--color",
                       "D04020", "--geometry", "300x200+150+120"});
  auto ready = probe->ReadLine(10s);
  ASSERT_TRUE(ready && ready->starts_with("ready 0x")) << ready.value_or("(nothing)");
  const uint32_t id = static_cast<uint32_t>(std::stoul(ready->substr(6), nullptr, 16));

  // Where the window is, as the window route reports it.
  std::optional<nlohmann::json> window;
  http::testing::CurlClient curl;
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       !window && std::chrono::steady_clock::now() < deadline;) {
    auto list = nlohmann::json::parse(curl.Fetch(h.Url("/api/windows")).body);
    for (const auto& w : list["windows"])
      if (w["window_id"] == id && w["width"].get<int>() > 0) window = w;
  }
  ASSERT_TRUE(window) << "the window was never listed";
  const int cx = (*window)["x"].get<int>() + (*window)["width"].get<int>() / 2;
  const int cy = (*window)["y"].get<int>() + (*window)["height"].get<int>() / 2;

  // Frames from before the window was mapped may still come; one after it shows it.
  std::optional<imaging::Image> shown;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !shown && std::chrono::steady_clock::now() < deadline;) {
    auto message = ws.Next(2s);
    if (!message) continue;
    ASSERT_EQ(message->opcode, 2);
    const std::string_view p = message->payload;
    auto image =
        imaging::decodeJPEG({reinterpret_cast<const uint8_t*>(p.data()) + 20, p.size() - 20});
    ASSERT_TRUE(image) << image.error().Text();
    ASSERT_EQ(image->Width, 800);
    ASSERT_EQ(image->Height, 600);
    if (Near(At(*image, cx, cy), colour, 40)) shown = std::move(*image);
  }
  ASSERT_TRUE(shown) << "no frame showed the window";
  // Solid inside, well away from the edges, within JPEG loss.
  for (int dy : {-40, 0, 40})
    for (int dx : {-60, 0, 60}) {
      const Colour c = At(*shown, cx + dx, cy + dy);
      EXPECT_TRUE(Near(c, colour, 8))
          << "at (" << cx + dx << "," << cy + dy << "): " << c.r << " " << c.g << " " << c.b;
    }
}

// On a still screen no new frame comes, so a viewer that joins must be sent the newest one
// at once, on both streams.
TEST(ServerX11Test, ANewViewerOfAStillScreenGetsTheNewestFrameAtOnce) {
  if (!testsupport::XvfbAvailable()) GTEST_SKIP() << "Xvfb or openbox is not installed";
  auto x = testsupport::XvfbSession::Start({.width = 320, .height = 240});
  auto x11 = desktop::NewX11Desktop(x->Display());
  ASSERT_TRUE(x11) << x11.error().Text();
  testing::ApiHarness h({.fps = 10, .desktop = std::move(*x11)});

  // Still: the newest frame stays the same for a second.
  uint64_t newest = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the screen never kept still";
    auto before = h.capturer().LatestFrame();
    std::this_thread::sleep_for(1s);
    auto after = h.capturer().LatestFrame();
    if (before && after && before->FrameNo == after->FrameNo) {
      newest = after->FrameNo;
      break;
    }
  }

  for (const char* path : {"/ws/frames", "/ws/frames/binary"}) {
    SCOPED_TRACE(path);
    http::testing::WsClient ws(h.port(), path, h.Origin());
    ASSERT_EQ(ws.Handshake(), 101);
    auto message = ws.Next(3s);
    ASSERT_TRUE(message) << "nothing sent to a new viewer of a still screen";
    uint64_t frameNo = 0;
    if (message->opcode == 1) {
      frameNo = nlohmann::json::parse(message->payload)["frame_no"];
    } else {
      for (int i = 15; i >= 8; --i) frameNo = (frameNo << 8) | uint8_t(message->payload[i]);
    }
    EXPECT_EQ(frameNo, newest);
    // And nothing more while the screen stays still: the newest frame is not sent twice.
    EXPECT_FALSE(ws.Next(500ms));
  }
}

}  // namespace
}  // namespace api
