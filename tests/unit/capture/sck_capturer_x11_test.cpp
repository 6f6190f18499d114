// The ScreenCaptureKit backend on a private Xvfb with openbox, through the X11 desktop.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "base/log.h"
#include "capture/sck_capturer.h"
#include "desktop/x11/x11_desktop.h"
#include "frame_pixels.h"
#include "imaging/image.h"
#include "imaging/strip_jpeg.h"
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

// The first frame numbered above `after` that satisfies `ok`, within `patience`.
FramePtr FrameWhere(FrameQueue& frames, const std::function<bool(const Frame&)>& ok,
                    std::chrono::milliseconds patience = 10s) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (auto f = frames.ReceiveUntil(deadline))
    if (ok(**f)) return *f;
  return nullptr;
}

class SCKCapturerX11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testsupport::XvfbAvailable()) x_ = testsupport::XvfbSession::Start();
  }
  static void TearDownTestSuite() { x_.reset(); }

  void SetUp() override {
    if (!x_) GTEST_SKIP() << "Xvfb or openbox is not installed";
    auto d = desktop::NewX11Desktop(x_->Display());
    ASSERT_TRUE(d) << d.error().Text();
    scope_.emplace(std::move(*d));
  }
  void TearDown() override { scope_.reset(); }

  // Starts a test client and waits until it reports its window.
  static std::unique_ptr<testsupport::Subprocess> Client(const std::string& program,
                                                         std::vector<std::string> args) {
    args.insert(args.begin(), std::string(PELKO_TEST_BIN_DIR "/") + program);
    auto p = x_->Run(args);
    auto ready = p->ReadLine(10s);
    EXPECT_TRUE(ready && ready->starts_with("ready 0x")) << ready.value_or("(nothing)");
    return p;
  }

  // The window titled `title` as the capturer lists it, once it does.
  static std::optional<WindowInfo> Listed(Capturer& c, const std::string& title) {
    std::optional<WindowInfo> found;
    Eventually([&] {
      auto windows = c.ListWindows();
      if (windows)
        for (const auto& w : *windows)
          if (w.Title == title) found = w;
      return found.has_value();
    });
    return found;
  }

  // A capturer started at 10 fps without a drawn cursor (it changes rows and tiles of its
  // own), its subscription and its first frame (none when it failed).
  struct Started {
    std::shared_ptr<SCKCapturer> capturer;
    std::shared_ptr<FrameQueue> frames;
    FramePtr first;
  };
  static Started StartWithoutCursor() {
    CaptureConfig config = DefaultConfig();
    config.IncludeCursor = false;
    auto capturer = NewSCKCapturer(config);
    EXPECT_TRUE(capturer) << capturer.error().Text();
    if (!capturer) return {};
    Started s{.capturer = *capturer, .frames = (*capturer)->Subscribe(), .first = nullptr};
    EXPECT_TRUE(s.capturer->Start(10));
    s.first = FrameWhere(*s.frames, [](const Frame&) { return true; });
    return s;
  }

  static inline std::unique_ptr<testsupport::XvfbSession> x_;
  std::optional<DesktopScope> scope_;
};

TEST_F(SCKCapturerX11Test, FramesComeAtTheAskedRateWithTheScreensPixels) {
  auto painter = Client("pelko-x-painter", {"--title", "Painter", "--geometry", "400x300+100+100",
                                            "--period-ms", "10"});
  auto capturer = NewSCKCapturer(DefaultConfig());
  ASSERT_TRUE(capturer) << capturer.error().Text();
  auto& c = **capturer;
  auto window = Listed(c, "Painter");
  ASSERT_TRUE(window);
  const int cx = window->X + window->Width / 2, cy = window->Y + window->Height / 2;

  auto frames = c.Subscribe();
  ASSERT_TRUE(c.Start(10));
  ASSERT_NE(FrameWhere(*frames, [](const Frame&) { return true; }), nullptr);
  const std::set<uint32_t> palette = {Opaque(0xD03030), Opaque(0x30D030), Opaque(0x3030D0),
                                      Opaque(0xD0D030)};
  std::set<uint32_t> seen;
  int count = 0;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (auto f = frames->ReceiveUntil(deadline)) {
    const Frame& frame = **f;
    ++count;
    EXPECT_EQ(frame.Width, 1280);
    EXPECT_EQ(frame.Height, 800);
    ASSERT_GE(frame.Stride, frame.Width * 4);
    seen.insert(PixelAt(frame, cx, cy));
  }
  ASSERT_TRUE(c.Stop());
  // 20 frames are due in 2 s; a loaded machine may deliver fewer, never none.
  EXPECT_GE(count, 8);
  EXPECT_GE(seen.size(), 2u) << "the painter's colours did not change between frames";
  for (uint32_t p : seen) EXPECT_TRUE(palette.contains(p)) << std::hex << p;
}

TEST_F(SCKCapturerX11Test, ADashboardWindowIsMaskedWhileItIsOpen) {
  constexpr uint32_t kBackground = 0x2E8B57;
  auto background = Client(
      "pelko-x-probe", {"--title", "Notes", "--color", "2E8B57", "--geometry", "700x500+40+40"});
  // The system's cadence is a first pass 5 s after Start and one every 3 s; here 0.5 s each.
  SCKTimings timings;
  timings.autoExcludeDelay = 500ms;
  timings.autoExcludeInterval = 500ms;
  auto capturer = NewSCKCapturer(DefaultConfig(), timings);
  ASSERT_TRUE(capturer) << capturer.error().Text();
  auto& c = **capturer;
  base::LogCapture log;
  auto frames = c.Subscribe();
  ASSERT_TRUE(c.Start(10));

  const std::string title = "Pelko Dashboard - http://127.0.0.1:8090/";
  auto dashboard = Client("pelko-x-probe",
                          {"--title", title, "--color", "C71585", "--geometry", "240x160+260+220"});
  auto window = Listed(c, title);
  ASSERT_TRUE(window);
  const int cx = window->X + window->Width / 2, cy = window->Y + window->Height / 2;

  ASSERT_NE(FrameWhere(*frames, [&](const Frame& f) { return PixelAt(f, cx, cy) == Opaque(0); }),
            nullptr)
      << "the dashboard window was never masked";
  EXPECT_TRUE(log.Contains("[SCK] Auto-exclude: updating 1 window(s)"));
  EXPECT_EQ(c.GetExcludedWindows(), std::vector<uint32_t>{window->WindowID});

  // Closed, it leaves the window beneath it visible again.
  dashboard->Stop();
  ASSERT_NE(FrameWhere(*frames,
                       [&](const Frame& f) { return PixelAt(f, cx, cy) == Opaque(kBackground); }),
            nullptr);
  EXPECT_TRUE(Eventually([&] { return log.Contains("[SCK] Auto-exclude: clearing exclusions"); }));
  EXPECT_EQ(c.GetExcludedWindows(), std::vector<uint32_t>{});
  ASSERT_TRUE(c.Stop());
}

// Frames share the capture buffers instead of copying them: a reader that holds on to an
// old frame must still see exactly its pixels while newer frames keep arriving.
TEST_F(SCKCapturerX11Test, ASlowReaderKeepsItsFramesPixelsWhileNewFramesArrive) {
  auto painter =
      Client("pelko-x-painter", {"--override", "--geometry", "1280x800+0+0", "--period-ms", "10"});
  auto capturer = NewSCKCapturer(DefaultConfig());
  ASSERT_TRUE(capturer) << capturer.error().Text();
  auto& c = **capturer;
  auto slow = c.Subscribe();
  auto fast = c.Subscribe();
  ASSERT_TRUE(c.Start(30));
  FramePtr held = FrameWhere(*slow, [](const Frame&) { return true; });
  ASSERT_NE(held, nullptr);
  const std::vector<uint8_t> seen(held->Pixels.begin(), held->Pixels.end());

  // The slow reader reads nothing more for a while; its queue fills and stays full.
  std::set<uint32_t> colours;
  int newer = 0;
  const auto deadline = std::chrono::steady_clock::now() + testsupport::Scaled(1500ms);
  while (auto f = fast->ReceiveUntil(deadline)) {
    if ((*f)->FrameNo <= held->FrameNo) continue;
    ++newer;
    colours.insert(PixelAt(**f, 640, 400));
    EXPECT_NE((*f)->Pixels.data(), held->Pixels.data()) << "a held buffer was handed out again";
  }
  ASSERT_TRUE(c.Stop());
  EXPECT_GE(newer, 8);
  EXPECT_GE(colours.size(), 2u) << "the screen did not change";
  EXPECT_TRUE(std::equal(seen.begin(), seen.end(), held->Pixels.begin(), held->Pixels.end()))
      << "the pixels of a frame changed while it was held";
}

// Damage travels with the frames as changed rows: a change inside one strip of the stream's
// JPEG makes the strip encoder encode that strip alone, and the result is still the
// whole-frame encoding of the real frame.
TEST_F(SCKCapturerX11Test, AChangeInsideOneStripReencodesOnlyThatStrip) {
  // Rows 100..107: inside the strip of rows 96..111.
  auto painter = Client("pelko-x-painter", {"--override", "--title", "Blinker", "--geometry",
                                            "300x8+200+100", "--period-ms", "40"});
  Started started = StartWithoutCursor();
  ASSERT_NE(started.first, nullptr);
  auto& c = *started.capturer;
  auto& frames = started.frames;
  FramePtr previous = started.first;
  imaging::StripJPEGEncoder encoder(50, 1);
  auto encode = [&](const Frame& f) {
    return encoder.Encode(imaging::FrameView(f).value(), f.RowVersions);
  };
  ASSERT_TRUE(encode(*previous));

  int checked = 0;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (checked < 3) {
    auto next = frames->ReceiveUntil(deadline);
    ASSERT_TRUE(next) << "too few frames";
    const Frame& f = **next;
    ASSERT_EQ(f.RowVersions.size(), static_cast<size_t>(f.Height));
    for (int y = 0; y < f.Height; ++y) {
      const bool changed = f.RowVersions[y] > previous->FrameNo;
      if (y < 100 || y >= 108) {
        ASSERT_FALSE(changed) << "row " << y << " of frame " << f.FrameNo;
      }
    }
    const uint64_t before = encoder.StripsEncoded();
    auto jpeg = encode(f);
    ASSERT_TRUE(jpeg) << jpeg.error().Text();
    const bool blinked = f.RowVersions[104] > previous->FrameNo;
    EXPECT_EQ(encoder.StripsEncoded() - before, blinked ? 1u : 0u);
    EXPECT_EQ(*jpeg, imaging::encodeJPEGWithRestarts(imaging::FrameView(f).value(), 50).value());
    checked += blinked ? 1 : 0;
    previous = *next;
  }
  ASSERT_TRUE(c.Stop());
}

// Damage travels with the frames as 16×16 tiles too: a change inside one tile marks that
// tile and none of its neighbours, also across frames the reader skipped.
TEST_F(SCKCapturerX11Test, AChangeInsideOneTileMarksThatTileAlone) {
  // Pixels 36..43 × 52..59: inside the tile of columns 32..47 and rows 48..63.
  auto painter = Client("pelko-x-painter", {"--override", "--title", "Dot", "--geometry",
                                            "8x8+36+52", "--period-ms", "30"});
  Started started = StartWithoutCursor();
  ASSERT_NE(started.first, nullptr);
  auto& c = *started.capturer;
  auto& frames = started.frames;
  FramePtr previous = started.first;
  const int tilesX = (previous->Width + 15) / 16, tilesY = (previous->Height + 15) / 16;
  const size_t dot = 3 * tilesX + 2;
  int changed = 0;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (changed < 3) {
    // Every other frame is let go unread: its changes must show in the next one.
    (void)frames->ReceiveUntil(deadline);
    auto next = frames->ReceiveUntil(deadline);
    ASSERT_TRUE(next) << "too few frames";
    const Frame& f = **next;
    ASSERT_EQ(f.TileVersions.size(), static_cast<size_t>(tilesX) * tilesY);
    for (size_t i = 0; i < f.TileVersions.size(); ++i) {
      if (i == dot) continue;
      ASSERT_LE(f.TileVersions[i], previous->FrameNo)
          << "tile row " << i / tilesX << " column " << i % tilesX << " of frame " << f.FrameNo;
    }
    // The pixels agree: a dot of another colour is a changed tile (the painter may also
    // have come round to the same colour meanwhile).
    if (PixelAt(f, 40, 56) != PixelAt(*previous, 40, 56)) {
      EXPECT_GT(f.TileVersions[dot], previous->FrameNo);
    }
    if (f.TileVersions[dot] > previous->FrameNo) ++changed;
    previous = *next;
  }
  ASSERT_TRUE(c.Stop());
}

TEST_F(SCKCapturerX11Test, ListWindowsShowsARealXterm) {
  auto xterm = x_->Run({"xterm", "-T", "notes 42", "-geometry", "80x24+30+30"});
  auto capturer = NewSCKCapturer(DefaultConfig());
  ASSERT_TRUE(capturer) << capturer.error().Text();
  auto window = Listed(**capturer, "notes 42");
  ASSERT_TRUE(window) << "xterm was never listed";
  EXPECT_EQ(window->BundleID, "XTerm");
  EXPECT_EQ(window->AppName, "xterm");
  EXPECT_GT(window->Width, 100);
  EXPECT_GT(window->Height, 100);
  EXPECT_TRUE(window->OnScreen);
  EXPECT_NE(window->WindowID, 0u);
}

}  // namespace
}  // namespace capture
