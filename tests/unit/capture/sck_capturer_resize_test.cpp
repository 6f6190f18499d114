// A screen resized while the ScreenCaptureKit backend streams it (xrandr on a private Xvfb
// with openbox): frames follow the screen, the display values match them from the first
// frame of the new size on, and an excluded window stays masked.

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "capture/sck_capturer.h"
#include "desktop/x11/x11_desktop.h"
#include "frame_pixels.h"
#include "manual_desktop.h"
#include "subprocess.h"
#include "time_scale.h"
#include "xvfb_session.h"

namespace capture {
namespace {

using namespace std::chrono_literals;
using testing::DesktopScope;
using testing::Eventually;
using testing::Opaque;
using testing::PixelAt;

// Each of the X server's roads to the pixels: RENDER into shared pixmaps, XShmGetImage,
// XGetImage.
struct Server {
  const char* name;
  bool shm;
  bool render;
};

class SCKCapturerResizeTest : public ::testing::TestWithParam<Server> {
 protected:
  void SetUp() override {
    if (!testsupport::XvfbAvailable()) GTEST_SKIP() << "Xvfb or openbox is not installed";
    // Xvfb's screen can be made smaller than it started, and grown back up to that.
    x_ = testsupport::XvfbSession::Start(
        {.width = 2560, .height = 1440, .shm = GetParam().shm, .render = GetParam().render});
    Run({"xrandr", "--newmode", "small", "74.25", "1280", "1390", "1430", "1650", "720", "725",
         "730", "750"});
    Run({"xrandr", "--addmode", "screen", "small"});
    auto d = desktop::NewX11Desktop(x_->Display());
    ASSERT_TRUE(d) << d.error().Text();
    scope_.emplace(std::move(*d));
  }
  void TearDown() override {
    scope_.reset();
    x_.reset();
  }

  void Run(std::vector<std::string> argv) {
    auto p = x_->Run(argv);
    auto status = p->Wait(10s);
    ASSERT_TRUE(status && status->code == 0) << argv[0] << " " << argv[1] << ": " << p->Stderr();
  }

  void PaintRoot(uint32_t rgb) { Run({"xsetroot", "-solid", fmt::format("#{:06X}", rgb)}); }

  std::unique_ptr<testsupport::XvfbSession> x_;
  std::optional<DesktopScope> scope_;
};

TEST_P(SCKCapturerResizeTest, FramesAndDisplayFollowAScreenThatShrinksAndGrows) {
  constexpr uint32_t kRed = 0xC00000, kGreen = 0x00A000, kYellow = 0xA0A000;
  PaintRoot(kRed);
  auto secret = x_->Run({PELKO_TEST_BIN_DIR "/pelko-x-probe", "--title", "Secret", "--color",
                         "3050C0", "--geometry", "200x150+60+60"});
  auto ready = secret->ReadLine(10s);
  ASSERT_TRUE(ready && ready->starts_with("ready 0x")) << ready.value_or("(nothing)");

  CaptureConfig config = DefaultConfig();
  config.IncludeCursor = false;
  auto capturer = NewSCKCapturer(config);
  ASSERT_TRUE(capturer) << capturer.error().Text();
  auto& c = **capturer;
  std::optional<WindowInfo> window;
  ASSERT_TRUE(Eventually([&] {
    if (auto windows = c.ListWindows())
      for (const auto& w : *windows)
        if (w.Title == "Secret") window = w;
    return window.has_value();
  }));
  const int mx = window->X + window->Width / 2, my = window->Y + window->Height / 2;
  base::LogCapture log;
  auto frames = c.Subscribe();
  ASSERT_TRUE(c.Start(10));
  ASSERT_TRUE(c.SetExcludedWindows(std::vector<uint32_t>{window->WindowID}));

  // Waits for a frame of `width` × `height` on a screen painted `rgb`, checking every frame
  // on the way: one of another size must not show the new paint (it would hold pixels of
  // the screen as it was), and from the first of the new size on, the display values and
  // the newest frame match it; the excluded window is masked in the one awaited.
  auto follows = [&](int width, int height, uint32_t rgb) {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::Scaled(10s);
    while (auto got = frames->ReceiveUntil(deadline)) {
      const Frame& f = **got;
      const bool painted = PixelAt(f, 1000, 600) == Opaque(rgb);
      if (f.Width != width || f.Height != height) {
        EXPECT_FALSE(painted) << "a " << f.Width << "x" << f.Height << " frame of a screen that is "
                              << width << "x" << height;
        continue;
      }
      const DisplayInfo d = c.DisplayInfo();
      EXPECT_EQ(d.Width, width);
      EXPECT_EQ(d.Height, height);
      auto latest = c.LatestFrame();
      EXPECT_TRUE(latest && latest->Width == width && latest->Height == height);
      // Frames queued before the exclusion took effect may show the window.
      if (!painted || PixelAt(f, mx, my) != Opaque(0)) continue;
      EXPECT_EQ(PixelAt(f, width - 1, height - 1), Opaque(rgb));
      return true;
    }
    return false;
  };
  ASSERT_TRUE(follows(2560, 1440, kRed));

  Run({"xrandr", "--output", "screen", "--mode", "small"});
  PaintRoot(kGreen);
  ASSERT_TRUE(follows(1280, 720, kGreen));
  // One line a change.
  auto changes = [&] {
    auto lines = log.Lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.contains("[SCK] Display changed: ");
    });
  };
  EXPECT_EQ(changes(), 1) << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  EXPECT_TRUE(log.Contains("[SCK] Display changed: Display#1 1280x720 @1.0x scale"));

  Run({"xrandr", "--output", "screen", "--mode", "2560x1440"});
  PaintRoot(kYellow);
  ASSERT_TRUE(follows(2560, 1440, kYellow));
  EXPECT_EQ(changes(), 2);
  EXPECT_FALSE(log.Contains("[Desktop] X11 capture:")) << "a resize is no capture failure";
  EXPECT_TRUE(log.Contains("[SCK] Display changed: Display#1 2560x1440 @1.0x scale"));
  ASSERT_TRUE(c.Stop());
}

INSTANTIATE_TEST_SUITE_P(Servers, SCKCapturerResizeTest,
                         ::testing::Values(Server{"Render", true, true},
                                           Server{"SharedImages", true, false},
                                           Server{"Copies", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace capture
