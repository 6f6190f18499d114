/*
 * Exercises the CoreGraphics capturer against a headless desktop of two displays, which
 * DesktopScope installs for each test. Frames come out packed, with a stride of exactly width × 4.
 * They are numbered from 1 with no gap, even across a spell in which every capture fails. The
 * configured display or region decides both the frame size and the reported DisplayInfo. Window
 * listing and exclusion calls answer with errors that point to the ScreenCaptureKit backend.
 */
#include "capture/darwin_capturer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "manual_desktop.h"

namespace capture {
namespace {

using desktop::HeadlessConfig;
using desktop::HeadlessDesktop;
using testing::DesktopScope;

using namespace std::chrono_literals;

// Two displays side by side: the main one 160 × 100 points at scale 1, the second
// 60 × 40 points at scale 2.
HeadlessConfig TwoDisplays() {
  HeadlessConfig config;
  config.displays = {{.id = 1, .bounds = {0, 0, 160, 100}, .scale = 1.0},
                     {.id = 2, .bounds = {160, 0, 60, 40}, .scale = 2.0}};
  return config;
}

// Waits up to ten seconds and gives null on timeout, so callers can assert on the result instead
// of dereferencing an empty one.
FramePtr NextFrame(FrameQueue& queue) {
  auto f = queue.ReceiveFor(10s);
  return f ? *f : nullptr;
}

TEST(DarwinCapturerTest, FramesArePackedAndNumberedWithoutGaps) {
  auto d = HeadlessDesktop::New(TwoDisplays());
  DesktopScope scope(d);
  auto capturer = NewDarwinCapturer(DefaultConfig());
  ASSERT_TRUE(capturer);
  auto frames = (*capturer)->Subscribe();
  ASSERT_TRUE((*capturer)->Start(30));

  std::vector<uint64_t> numbers;
  auto take = [&](int n) {
    for (int i = 0; i < n; ++i) {
      FramePtr f = NextFrame(*frames);
      ASSERT_NE(f, nullptr);
      // The main display is 160 × 100 points at scale 1, so its frame is 160 × 100 pixels, 640
      // bytes a row and 64000 bytes in all.
      EXPECT_EQ(f->Width, 160);
      EXPECT_EQ(f->Height, 100);
      EXPECT_EQ(f->Stride, 160 * 4);
      EXPECT_EQ(f->Channels, 4);
      EXPECT_EQ(f->Pixels.size(), 160u * 4 * 100);
      numbers.push_back(f->FrameNo);
    }
  };
  take(3);
  // While the display is gone every capture fails; none of them takes a number.
  d->SetDisplays({});
  // Long enough for several capture attempts, at the rate given to Start, to fail before the
  // displays come back.
  std::this_thread::sleep_for(200ms);
  d->SetDisplays(TwoDisplays().displays);
  take(3);
  ASSERT_TRUE((*capturer)->Stop());
  // The three frames after the outage continue at 4, so the failed captures used up no numbers.
  EXPECT_EQ(numbers, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
}

TEST(DarwinCapturerTest, CapturesTheChosenDisplayOrRegion) {
  auto d = HeadlessDesktop::New(TwoDisplays());
  DesktopScope scope(d);
  struct Case {
    std::string name;
    uint32_t displayID;
    std::optional<Region> region;
    DisplayInfo info;
    int width, height;
  };
  // The second display is 60 × 40 points at scale 2, so its DisplayInfo and frames are 120 × 80.
  // The region lies on it and becomes 40 × 30 pixels, while DisplayInfo still names the main
  // display because DisplayID is 0.
  const Case cases[] = {
      {"main display", 0, std::nullopt, {1, 160, 100, 2.0, 0}, 160, 100},
      {"second display", 2, std::nullopt, {2, 120, 80, 2.0, 0}, 120, 80},
      // Points of the second display, rendered at its scale.
      {"region", 0, Region{170, 10, 20, 15}, {1, 160, 100, 2.0, 0}, 40, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureConfig config = DefaultConfig();
    config.Backend = "cg";
    config.DisplayID = c.displayID;
    config.Region = c.region;
    auto capturer = NewDarwinCapturer(config);
    ASSERT_TRUE(capturer);
    DisplayInfo info = (*capturer)->DisplayInfo();
    EXPECT_EQ(info.ID, c.info.ID);
    EXPECT_EQ(info.Width, c.info.Width);
    EXPECT_EQ(info.Height, c.info.Height);
    EXPECT_EQ(info.ScaleFactor, 2.0);  // whatever the display
    EXPECT_EQ(info.RefreshRateHz, 0);
    auto frames = (*capturer)->Subscribe();
    ASSERT_TRUE((*capturer)->Start(30));
    FramePtr f = NextFrame(*frames);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Width, c.width);
    EXPECT_EQ(f->Height, c.height);
    EXPECT_EQ(f->Stride, c.width * 4);
    ASSERT_TRUE((*capturer)->Stop());
  }
}

TEST(DarwinCapturerTest, WindowOperationsAreNotSupported) {
  DesktopScope scope(HeadlessDesktop::New(TwoDisplays()));
  auto capturer = NewDarwinCapturer(DefaultConfig());
  ASSERT_TRUE(capturer);
  auto& c = **capturer;
  auto list = c.ListWindows();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "ListWindows not supported on CoreGraphics backend, use SCK");
  const std::vector<uint32_t> ids = {1};
  auto set = c.SetExcludedWindows(ids);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text(),
            "SetExcludedWindows not supported on CoreGraphics backend, use SCK");
  auto app = c.ExcludeApp("org.notes");
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().Text(), "ExcludeApp not supported on CoreGraphics backend, use SCK");
  // Gives nullopt here, where the ScreenCaptureKit capturer gives a list.
  EXPECT_EQ(c.GetExcludedWindows(), std::nullopt);
}

}  // namespace
}  // namespace capture
