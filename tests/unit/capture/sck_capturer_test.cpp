/*
 * Tests the ScreenCaptureKit capturer over the desktop layer, using the shortened kQuick cadence
 * so that retries and auto-exclusion passes happen within a test. A HeadlessDesktop produces
 * samples by itself and can be told to fail content queries, output attachment, stream start or
 * filter updates. A ManualDesktop delivers only the samples a test hands it, which fixes their
 * order against the frame loop. The tests cover construction's permission probe and discovery
 * retries, the native codes of a failed Start, how samples become numbered frames, stored and
 * applied window exclusions, and the background pass that excludes dashboard windows by itself.
 */
#include "capture/sck_capturer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "manual_desktop.h"
#include "time_scale.h"

namespace capture {
namespace {

using desktop::Application;
using desktop::HeadlessConfig;
using desktop::HeadlessDesktop;
using testing::DesktopScope;
using testing::Eventually;
using testing::MakeWindow;
using testing::ManualDesktop;
using testing::SmallDesk;
using testing::SmallDisplay;

// The cadence of the system shortened, so that a test sees several passes in a second.
constexpr SCKTimings kQuick{.permissionWait = std::chrono::milliseconds(20),
                            .discoveryRetryWait = std::chrono::milliseconds(20),
                            .autoExcludeDelay = std::chrono::milliseconds(50),
                            .autoExcludeInterval = std::chrono::milliseconds(100)};

// The error of a construction that lacks the permission and whose single discovery fails.
const std::string kPermissionError =
    "ScreenCaptureKit discovery failed (code -1): Screen Recording permission not granted. "
    "Enable it in System Settings → Privacy & Security → Screen Recording, then restart the app";

// Builds with kQuick timings; on failure it records a test failure and gives null, so callers
// still assert on the result.
std::shared_ptr<SCKCapturer> Build(CaptureConfig config = DefaultConfig()) {
  auto c = NewSCKCapturer(config, kQuick);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? *c : nullptr;
}

// Waits for a frame numbered above `after`.
FramePtr NextFrame(FrameQueue& queue, uint64_t after = 0) {
  // Frames at or below `after` are skipped as older ones still queued; the result is null when the
  // ten-second deadline passes first.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (auto f = queue.ReceiveUntil(deadline))
    if ((*f)->FrameNo > after) return *f;
  return nullptr;
}

// Counts exact matches, so a test can tell a line logged once from one repeated on every pass.
size_t CountLines(const base::LogCapture& log, std::string_view line) {
  auto lines = log.Lines();
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST(SCKCapturerTest, ConstructionProbesThePermissionAndRetriesDiscovery) {
  const std::string propagation =
      "[SCK] Permission granted but discovery failed, waiting for TCC propagation...";
  const std::string requesting = "[SCK] Screen Recording permission not granted, requesting...";
  struct Case {
    std::string name;
    bool granted;
    bool grantOnRequest;
    int failedDiscoveries;
    std::optional<std::string> error;
    std::vector<std::string> lines;
  };
  // With the permission, up to three discoveries are tried, logging the propagation wait after the
  // first failure and each later failure. Without it, the capturer requests access once and tries
  // discovery once, and it succeeds whenever that discovery works, even if the request is refused.
  const Case cases[] = {
      {"granted", true, false, 0, std::nullopt, {}},
      {"works on the third attempt",
       true,
       false,
       2,
       std::nullopt,
       {propagation, "[SCK] Discovery attempt 2/3 failed (code -1)",
        "[SCK] Discovery succeeded on attempt 3"}},
      {"never works",
       true,
       false,
       3,
       "ScreenCaptureKit discovery failed after retries (code -1). Try toggling Screen Recording "
       "permission off/on and restart the app",
       {propagation, "[SCK] Discovery attempt 2/3 failed (code -1)",
        "[SCK] Discovery attempt 3/3 failed (code -1)"}},
      // One discovery only: a second one would have worked.
      {"missing and refused", false, false, 1, kPermissionError, {requesting}},
      {"granted on request", false, true, 0, std::nullopt, {requesting}},
      {"missing, discovery works", false, false, 0, std::nullopt, {requesting}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessConfig config = SmallDesk();
    config.screen_capture_granted = c.granted;
    config.grant_screen_capture_on_request = c.grantOnRequest;
    auto d = HeadlessDesktop::New(config);
    DesktopScope scope(d);
    // Makes the next failedDiscoveries content queries fail, so each case chooses which attempt
    // first succeeds.
    d->FailNextContent(c.failedDiscoveries);
    base::LogCapture log;
    auto capturer = NewSCKCapturer(DefaultConfig(), kQuick);
    if (c.error) {
      ASSERT_FALSE(capturer);
      EXPECT_EQ(capturer.error().Text(), *c.error);
    } else {
      ASSERT_TRUE(capturer) << capturer.error().Text();
      EXPECT_FALSE((*capturer)->IsRunning());
    }
    EXPECT_EQ(log.Lines(), c.lines);
    // Access is requested exactly once when it was not granted up front, and never otherwise.
    EXPECT_EQ(d->ScreenCaptureRequests(), c.granted ? 0 : 1);
  }
}

TEST(SCKCapturerTest, StartFailsWithTheNativeCode) {
  auto d = HeadlessDesktop::New(SmallDesk());
  DesktopScope scope(d);
  auto capturer = Build();
  ASSERT_TRUE(capturer);
  struct Case {
    int code;
    std::function<void(bool)> fault;
  };
  // Each fault maps to its own code in the error text: -1 with no discovered display, -2 when
  // attaching the output fails, and -3 when the stream will not start.
  const Case cases[] = {
      {-1,
       [](bool on) {
         // When on, the discovered display is forgotten; when off, sck_discover(0) must succeed
         // again so that later cases and the final Start have a display.
         if (on)
           sck_cleanup();  // forgets the discovered display
         else
           ASSERT_EQ(sck_discover(0), 0);
       }},
      {-2, [&](bool on) { d->SetAddOutputFails(on); }},
      {-3, [&](bool on) { d->SetStartFails(on); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    c.fault(true);
    auto started = capturer->Start(10);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Text(),
              fmt::format("ScreenCaptureKit stream start failed (code {})", c.code));
    EXPECT_FALSE(capturer->IsRunning());
    // The fault is lifted before the next case, so each case sees only its own failure.
    c.fault(false);
  }
  // After failed starts the same capturer can still start, with exactly one running stream, which
  // Stop removes.
  ASSERT_TRUE(capturer->Start(10));
  EXPECT_TRUE(capturer->IsRunning());
  EXPECT_EQ(d->RunningStreams(), 1);
  ASSERT_TRUE(capturer->Stop());
  EXPECT_EQ(d->RunningStreams(), 0);
}

TEST(SCKCapturerTest, PublishesEachNewSampleAsAFrameInPixels) {
  auto d = HeadlessDesktop::New(SmallDesk());
  DesktopScope scope(d);
  auto capturer = Build();
  ASSERT_TRUE(capturer);
  // DisplayInfo is in points, 160 × 100, while the frames below are in pixels at scale 2: 320 ×
  // 200, with 320 × 4 = 1280 bytes a row and 1280 × 200 bytes in all.
  DisplayInfo info = capturer->DisplayInfo();
  EXPECT_EQ(info.ID, 1u);
  EXPECT_EQ(info.Width, 160);  // points
  EXPECT_EQ(info.Height, 100);
  EXPECT_EQ(info.ScaleFactor, 2.0);
  EXPECT_EQ(info.RefreshRateHz, 60);

  auto frames = capturer->Subscribe();
  // Taken before Start, so every frame's monotonic timestamp must be at or after it.
  const auto started = base::Time::Now().mono;
  ASSERT_TRUE(capturer->Start(20));
  uint64_t last = 0;
  for (int i = 0; i < 3; ++i) {
    FramePtr f = NextFrame(*frames, last);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Width, 320);  // pixels
    EXPECT_EQ(f->Height, 200);
    EXPECT_EQ(f->Stride, 1280);
    EXPECT_EQ(f->Channels, 4);
    EXPECT_EQ(f->Pixels.size(), 1280u * 200);
    EXPECT_GT(f->FrameNo, last);
    EXPECT_GE(f->Timestamp.mono, started);
    last = f->FrameNo;
  }
  // LatestFrame holds the newest published frame, which is the last one received here.
  EXPECT_EQ(capturer->LatestFrame()->FrameNo, last);
  ASSERT_TRUE(capturer->Stop());
}

TEST(SCKCapturerTest, FramesKeepTheSampleStrideAndNativeNumber) {
  auto d = std::make_shared<ManualDesktop>(SmallDesk());
  DesktopScope scope(d);
  auto capturer = Build();
  ASSERT_TRUE(capturer);
  auto frames = capturer->Subscribe();
  ASSERT_TRUE(capturer->Start(30));

  // A 3 × 2 sample with 16 bytes a row, more than the 12 the pixels need: the frame keeps stride
  // 16 and all 32 bytes, padding included.
  ASSERT_TRUE(d->Deliver(3, 2, 16, 7));
  FramePtr f = NextFrame(*frames);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Width, 3);
  EXPECT_EQ(f->Height, 2);
  EXPECT_EQ(f->Stride, 16);
  EXPECT_EQ(f->Pixels, std::vector<uint8_t>(32, 7));
  // No new sample, no frame; the next one carries the native count.
  EXPECT_FALSE(frames->ReceiveFor(std::chrono::milliseconds(100)));
  ASSERT_TRUE(d->Deliver(3, 2, 16, 8));
  FramePtr g = NextFrame(*frames);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->FrameNo, f->FrameNo + 1);
  EXPECT_EQ(g->Pixels, std::vector<uint8_t>(32, 8));
  ASSERT_TRUE(capturer->Stop());
}

// The frame loop waits for samples; with none coming, Stop still ends it at once instead
// of after the loop's longest wait (a second).
TEST(SCKCapturerTest, StopEndsAnIdleFrameLoopAtOnce) {
  auto d = std::make_shared<ManualDesktop>(SmallDesk());
  DesktopScope scope(d);
  auto capturer = Build();
  ASSERT_TRUE(capturer);
  auto frames = capturer->Subscribe();
  ASSERT_TRUE(capturer->Start(1));
  ASSERT_TRUE(d->Deliver(3, 2, 12, 1));
  ASSERT_NE(NextFrame(*frames), nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the loop waits again
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(capturer->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - before,
            testsupport::Scaled(std::chrono::milliseconds(500)));
  EXPECT_FALSE(capturer->IsRunning());
  // A second run waits on the new stream.
  ASSERT_TRUE(capturer->Start(1));
  ASSERT_TRUE(d->Deliver(3, 2, 12, 2));
  FramePtr f = NextFrame(*frames);
  ASSERT_NE(f, nullptr);
  // 2 × 12 = 24 bytes of value 2, so the frame comes from the sample on the new stream, not one
  // left over from the first run.
  EXPECT_EQ(f->Pixels, std::vector<uint8_t>(24, 2));
  ASSERT_TRUE(capturer->Stop());
}

TEST(SCKCapturerTest, ListWindowsGivesTheOnScreenWindowsOfPositiveSize) {
  HeadlessConfig config = SmallDesk();
  // Only window 1 qualifies: 2 has zero width, 3 is half a point high, and 4 is not on screen. The
  // app name and bundle id come from the owning application, and the layer from the window.
  config.windows = {
      MakeWindow(1, "Notes", {10, 20, 300, 200}, Application{"notes", "org.notes", 4}),
      MakeWindow(2, "Zero wide", {0, 0, 0, 50}), MakeWindow(3, "Thin", {0, 0, 50, 0.5}),
      MakeWindow(4, "Minimised", {0, 0, 50, 50}, std::nullopt, false)};
  config.windows[0].layer = 2;
  auto d = HeadlessDesktop::New(config);
  DesktopScope scope(d);
  auto capturer = Build();
  ASSERT_TRUE(capturer);

  auto windows = capturer->ListWindows();
  ASSERT_TRUE(windows) << windows.error().Text();
  ASSERT_EQ(windows->size(), 1u);
  const WindowInfo& w = windows->front();
  EXPECT_EQ(w.WindowID, 1u);
  EXPECT_EQ(w.Title, "Notes");
  EXPECT_EQ(w.AppName, "notes");
  EXPECT_EQ(w.BundleID, "org.notes");
  EXPECT_EQ(w.X, 10);
  EXPECT_EQ(w.Y, 20);
  EXPECT_EQ(w.Width, 300);
  EXPECT_EQ(w.Height, 200);
  EXPECT_TRUE(w.OnScreen);
  EXPECT_EQ(w.Layer, 2);

  // With no windows the list is empty rather than an error.
  d->SetWindows({});
  windows = capturer->ListWindows();
  ASSERT_TRUE(windows);
  EXPECT_TRUE(windows->empty());

  // A failed content query fails the whole call, with the native code in the text.
  d->FailNextContent(1);
  windows = capturer->ListWindows();
  ASSERT_FALSE(windows);
  EXPECT_EQ(windows.error().Text(), "sck_refresh_content failed: -1");
}

TEST(SCKCapturerTest, SetExcludedWindowsStoresTheListFirst) {
  HeadlessConfig config = SmallDesk();
  config.windows = {MakeWindow(1, "Notes"), MakeWindow(7, "Mail"), MakeWindow(8, "Chat")};
  auto d = HeadlessDesktop::New(config);
  DesktopScope scope(d);
  auto capturer = Build();
  ASSERT_TRUE(capturer);
  auto stored = [&] { return capturer->GetExcludedWindows(); };
  // Before any call the stored exclusion is an empty list, not nullopt.
  EXPECT_EQ(stored(), std::vector<uint32_t>{});  // a list, empty

  const std::vector<uint32_t> five = {5};
  // Without a stream the update fails with -1, yet the list is stored anyway.
  auto r = capturer->SetExcludedWindows(five);  // no stream yet
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "sck_update_exclusion failed: -1");
  EXPECT_EQ(stored(), five);

  ASSERT_TRUE(capturer->Start(10));
  d->SetFilterUpdateFails(true);
  const std::vector<uint32_t> two = {7, 8};
  r = capturer->SetExcludedWindows(two);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "sck_update_exclusion failed: -3");
  EXPECT_EQ(stored(), two);
  // Clearing takes its own path and message, and the empty list is stored even though the update
  // failed.
  r = capturer->SetExcludedWindows({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "sck_update_exclusion clear failed: -3");
  EXPECT_EQ(stored(), std::vector<uint32_t>{});

  d->SetFilterUpdateFails(false);
  ASSERT_TRUE(capturer->SetExcludedWindows(two));
  // Once updates work, the applied filter excepts exactly the stored windows.
  EXPECT_EQ(d->AppliedFilters().back().excepted_windows, two);
  ASSERT_TRUE(capturer->SetExcludedWindows({}));
  EXPECT_TRUE(d->AppliedFilters().back().excepted_windows.empty());
  ASSERT_TRUE(capturer->Stop());
}

TEST(SCKCapturerTest, TheLastExclusionCallWins) {
  const Application notes{"notes", "org.notes", 4};
  HeadlessConfig config = SmallDesk();
  config.windows = {MakeWindow(1, "Mail"), MakeWindow(2, "Note A", {}, notes),
                    MakeWindow(3, "Note B", {}, notes)};
  auto d = HeadlessDesktop::New(config);
  DesktopScope scope(d);
  auto capturer = Build();
  ASSERT_TRUE(capturer);
  ASSERT_TRUE(capturer->Start(10));
  auto excepted = [&] { return d->AppliedFilters().back().excepted_windows; };
  const std::vector<uint32_t> mail = {1};

  // The application's windows replace the window list, which stays stored.
  ASSERT_TRUE(capturer->SetExcludedWindows(mail));
  // ExcludeApp applies the windows of the app's bundle, 2 and 3, without touching the list stored
  // by SetExcludedWindows.
  ASSERT_TRUE(capturer->ExcludeApp("org.notes"));
  EXPECT_EQ(excepted(), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(capturer->GetExcludedWindows(), mail);
  // And the other way round.
  ASSERT_TRUE(capturer->SetExcludedWindows(mail));
  EXPECT_EQ(excepted(), mail);

  d->SetFilterUpdateFails(true);
  // A refused filter update makes ExcludeApp fail with the native -3.
  auto r = capturer->ExcludeApp("org.notes");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "sck_exclude_app failed: -3");
  ASSERT_TRUE(capturer->Stop());
}

TEST(SCKCapturerTest, BadExclusionInputLeavesCaptureRunning) {
  HeadlessConfig config = SmallDesk();
  config.windows = {MakeWindow(1, "Notes", {}, Application{"notes", "org.notes", 4})};
  auto d = HeadlessDesktop::New(config);
  DesktopScope scope(d);
  auto capturer = Build();
  ASSERT_TRUE(capturer);
  auto frames = capturer->Subscribe();
  ASSERT_TRUE(capturer->Start(20));
  FramePtr f = NextFrame(*frames);
  ASSERT_NE(f, nullptr);

  base::LogCapture log;
  // Ids that match no window, and empty or unknown bundles, succeed with a logged count of 0 and a
  // last applied filter that excepts nothing; the stored list still holds the unknown ids.
  const std::vector<uint32_t> unknown = {4000000000u, 0};
  EXPECT_TRUE(capturer->SetExcludedWindows(unknown));
  EXPECT_TRUE(capturer->ExcludeApp(""));
  EXPECT_TRUE(capturer->ExcludeApp("no.such.app"));
  EXPECT_TRUE(d->AppliedFilters().back().excepted_windows.empty());
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "[SCK] sck_update_exclusion: matched 0 window(s) for exclusion",
                             "[SCK] sck_exclude_app: matched 0 window(s) for bundle ",
                             "[SCK] sck_exclude_app: matched 0 window(s) for bundle no.such.app"}));
  EXPECT_EQ(capturer->GetExcludedWindows(), unknown);
  // A frame newer than f shows that the stream kept going after those calls.
  EXPECT_NE(NextFrame(*frames, f->FrameNo), nullptr);
  EXPECT_TRUE(capturer->IsRunning());
  ASSERT_TRUE(capturer->Stop());
}

TEST(SCKCapturerTest, AutoExclusionFollowsTheDashboardWindows) {
  HeadlessConfig config = SmallDesk();
  config.windows = {MakeWindow(1, "Notes")};
  auto d = HeadlessDesktop::New(config);
  DesktopScope scope(d);
  auto capturer = Build();
  ASSERT_TRUE(capturer);
  base::LogCapture log;
  ASSERT_TRUE(capturer->Start(10));

  // A client's exclusion stays while the set of dashboard windows does not change.
  const std::vector<uint32_t> notes = {1};
  ASSERT_TRUE(capturer->SetExcludedWindows(notes));
  // Waits past the first pass and three more intervals, 50 + 3 × 100 = 350 ms, so several passes
  // run while no dashboard window exists.
  std::this_thread::sleep_for(kQuick.autoExcludeDelay + 3 * kQuick.autoExcludeInterval);
  EXPECT_EQ(capturer->GetExcludedWindows(), notes);
  EXPECT_FALSE(log.Contains("Auto-exclude"));

  // A title in capitals is matched; the update is applied once.
  const std::string updating = "[SCK] Auto-exclude: updating 1 window(s)";
  const std::string clearing = "[SCK] Auto-exclude: clearing exclusions";
  // Window 9's title marks it as a dashboard window, and the pass replaces the client's exclusion
  // of window 1 with it.
  d->SetWindows({MakeWindow(1, "Notes"), MakeWindow(9, "PELKO — Live Dashboard")});
  ASSERT_TRUE(Eventually([&] { return log.Contains(updating); }));
  // Three more passes without a change must not repeat the update.
  std::this_thread::sleep_for(3 * kQuick.autoExcludeInterval);
  EXPECT_EQ(CountLines(log, updating), 1u);
  EXPECT_EQ(capturer->GetExcludedWindows(), std::vector<uint32_t>{9});
  EXPECT_EQ(d->AppliedFilters().back().excepted_windows, std::vector<uint32_t>{9});

  d->SetWindows({MakeWindow(1, "Notes")});
  // When the dashboard window goes, the pass clears the exclusion once and stores an empty list.
  ASSERT_TRUE(Eventually([&] { return log.Contains(clearing); }));
  std::this_thread::sleep_for(3 * kQuick.autoExcludeInterval);
  EXPECT_EQ(CountLines(log, clearing), 1u);
  EXPECT_EQ(CountLines(log, updating), 1u);
  EXPECT_EQ(capturer->GetExcludedWindows(), std::vector<uint32_t>{});
  EXPECT_TRUE(d->AppliedFilters().back().excepted_windows.empty());
  ASSERT_TRUE(capturer->Stop());
}

TEST(SCKCapturerTest, AutoExclusionRetriesARefusedUpdate) {
  HeadlessConfig config = SmallDesk();
  config.windows = {MakeWindow(1, "Notes")};
  auto d = HeadlessDesktop::New(config);
  DesktopScope scope(d);
  auto capturer = Build();
  ASSERT_TRUE(capturer);
  base::LogCapture log;
  ASSERT_TRUE(capturer->Start(10));
  d->SetFilterUpdateFails(true);
  // A title of localhost:3090 also counts as a dashboard window.
  d->SetWindows({MakeWindow(1, "Notes"), MakeWindow(9, "localhost:3090")});

  const std::string failed = "[SCK] Auto-exclude update failed: sck_update_exclusion failed: -3";
  // At least two failure lines show that a refused update is tried again on later passes rather
  // than given up.
  ASSERT_TRUE(Eventually([&] { return CountLines(log, failed) >= 2; }));
  d->SetFilterUpdateFails(false);
  // Once updates work, a later pass applies window 9.
  ASSERT_TRUE(Eventually([&] { return !d->AppliedFilters().back().excepted_windows.empty(); }));
  EXPECT_EQ(d->AppliedFilters().back().excepted_windows, std::vector<uint32_t>{9});
  ASSERT_TRUE(capturer->Stop());
}

TEST(SCKCapturerTest, StopDuringTheFirstWaitEndsTheAutoExclusionWithoutAPass) {
  HeadlessConfig config = SmallDesk();
  config.windows = {MakeWindow(1, "Notes")};
  auto d = HeadlessDesktop::New(config);
  DesktopScope scope(d);
  SCKTimings timings = kQuick;
  // Far longer than Start and Stop take, so Stop lands inside the first wait.
  timings.autoExcludeDelay = std::chrono::milliseconds(500);
  auto capturer = NewSCKCapturer(DefaultConfig(), timings);
  ASSERT_TRUE(capturer);
  d->SetWindows({MakeWindow(1, "Notes"), MakeWindow(9, "Pelko")});
  base::LogCapture log;
  ASSERT_TRUE((*capturer)->Start(10));
  ASSERT_TRUE((*capturer)->Stop());  // joins both loops
  EXPECT_FALSE(log.Contains("Auto-exclude"));
  EXPECT_EQ(d->AppliedFilters().size(), 1u);  // the stream's own
}

}  // namespace
}  // namespace capture
