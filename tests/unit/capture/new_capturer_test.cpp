#include "capture/new_capturer.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "capture/darwin_capturer.h"
#include "manual_desktop.h"

namespace capture {
namespace {

TEST(NewCapturerTest, ChoosesTheBackendByItsExactName) {
  testing::DesktopScope scope(desktop::HeadlessDesktop::New(testing::SmallDesk()));
  const std::string cg = "[Capture] Backend: CoreGraphics (legacy)";
  const std::string fallback =
      "[Capture] ScreenCaptureKit init failed: ScreenCaptureKit backend is not built yet — "
      "falling back to CoreGraphics";
  struct Case {
    std::string backend;
    std::string line;
  };
  // Only exactly "cg" skips ScreenCaptureKit, which cannot be set up here.
  for (const Case& c : {Case{"cg", cg}, Case{"CG", fallback}, Case{"", fallback},
                        Case{"sck", fallback}, Case{"cgx", fallback}}) {
    SCOPED_TRACE("backend \"" + c.backend + "\"");
    base::LogCapture log;
    CaptureConfig config = DefaultConfig();
    config.Backend = c.backend;
    auto capturer = NewCapturer(config);
    ASSERT_TRUE(capturer) << capturer.error().Text();
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
    EXPECT_NE(dynamic_cast<DarwinCapturer*>(capturer->get()), nullptr);
    EXPECT_FALSE((*capturer)->IsRunning());
    auto windows = (*capturer)->ListWindows();
    ASSERT_FALSE(windows);
    EXPECT_EQ(windows.error().Text(), "ListWindows not supported on CoreGraphics backend, use SCK");
  }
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
