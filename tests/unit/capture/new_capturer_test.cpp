/*
 * Checks how NewCapturer picks a backend: only the exact name "cg" gives a DarwinCapturer, and any
 * other name gives an SCKCapturer, each announced by one log line. When ScreenCaptureKit cannot be
 * set up, it falls back to CoreGraphics and logs why, and the result still captures frames.
 * DefaultConfig's values are pinned as well.
 */
#include "capture/new_capturer.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "capture/darwin_capturer.h"
#include "capture/sck_capturer.h"
#include "manual_desktop.h"

namespace capture {
namespace {

using desktop::HeadlessConfig;
using desktop::HeadlessDesktop;
using testing::DesktopScope;
using testing::SmallDesk;
using testing::SmallDisplay;

TEST(NewCapturerTest, ChoosesTheBackendByItsExactName) {
  DesktopScope scope(HeadlessDesktop::New(SmallDesk()));
  const std::string cg = "[Capture] Backend: CoreGraphics (legacy)";
  const std::string sck = "[Capture] Backend: ScreenCaptureKit";
  struct Case {
    std::string backend;
    std::string line;
  };
  // Only exactly "cg" skips ScreenCaptureKit.
  for (const Case& c :
       {Case{"cg", cg}, Case{"CG", sck}, Case{"", sck}, Case{"sck", sck}, Case{"cgx", sck}}) {
    SCOPED_TRACE("backend \"" + c.backend + "\"");
    // Captures log lines from here on, so that this call's single backend line can be compared on
    // its own.
    base::LogCapture log;
    CaptureConfig config = DefaultConfig();
    config.Backend = c.backend;
    auto capturer = NewCapturer(config);
    ASSERT_TRUE(capturer) << capturer.error().Text();
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
    // Exactly one of the two casts succeeds, and it matches the logged backend.
    EXPECT_EQ(dynamic_cast<DarwinCapturer*>(capturer->get()) != nullptr, c.line == cg);
    EXPECT_EQ(dynamic_cast<SCKCapturer*>(capturer->get()) != nullptr, c.line == sck);
    // Creating a capturer does not start it.
    EXPECT_FALSE((*capturer)->IsRunning());
  }
}

TEST(NewCapturerTest, FallsBackToCoreGraphicsWhenScreenCaptureKitCannotBeSetUp) {
  HeadlessConfig config = SmallDesk();
  // Without the grant, and with the one discovery after the request failing, SCK construction
  // fails as in the "missing and refused" case of the SCK tests.
  config.screen_capture_granted = false;
  auto d = HeadlessDesktop::New(config);
  DesktopScope scope(d);
  d->FailNextContent(1);  // what the platform does without the grant
  base::LogCapture log;
  auto capturer = NewCapturer(DefaultConfig());
  ASSERT_TRUE(capturer) << capturer.error().Text();
  EXPECT_NE(dynamic_cast<DarwinCapturer*>(capturer->get()), nullptr);
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "[SCK] Screen Recording permission not granted, requesting...",
                "[Capture] ScreenCaptureKit init failed: ScreenCaptureKit discovery failed (code "
                "-1): Screen Recording permission not granted. Enable it in System Settings → "
                "Privacy & Security → Screen Recording, then restart the app — falling back to "
                "CoreGraphics"}));
  auto frames = (*capturer)->Subscribe();
  ASSERT_TRUE((*capturer)->Start(10));
  // The fallback capturer must deliver a frame within ten seconds, not merely be created.
  EXPECT_TRUE(frames->ReceiveFor(std::chrono::seconds(10)));
  ASSERT_TRUE((*capturer)->Stop());
}

TEST(NewCapturerTest, DefaultConfig) {
  CaptureConfig config = DefaultConfig();
  EXPECT_EQ(config.Backend, BackendSCK);
  EXPECT_EQ(config.FPS, 0);
  EXPECT_EQ(config.DisplayID, 0u);
  EXPECT_EQ(config.ScaleFactor, 0.0);
  EXPECT_FALSE(config.Region.has_value());
  EXPECT_TRUE(config.IncludeCursor);
}

}  // namespace
}  // namespace capture
