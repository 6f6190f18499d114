#include "capture/sck_native.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "manual_desktop.h"
#include "time_scale.h"

namespace capture {
namespace {

using desktop::Application;
using desktop::HeadlessConfig;
using desktop::HeadlessDesktop;
using testing::DesktopScope;
using testing::MakeWindow;
using testing::ManualDesktop;
using testing::SmallDesk;
using testing::SmallDisplay;

// One handed-out sample, copied.
struct Got {
  int32_t width = 0, height = 0, bytesPerRow = 0;
  uint64_t frameNo = 0;
  std::vector<uint8_t> pixels;
  SCKChanges changes;
};

std::optional<Got> GetFrame() {
  uint8_t* px = nullptr;
  Got g;
  if (sck_get_frame(&px, &g.width, &g.height, &g.bytesPerRow, &g.frameNo, &g.changes) == 0)
    return std::nullopt;
  g.pixels.assign(px, px + static_cast<size_t>(g.bytesPerRow) * g.height);
  sck_free_buffer(px);
  return g;
}

std::vector<SCKWindowInfo> ListWindows(int32_t& result) {
  SCKWindowInfo* list = nullptr;
  int32_t count = -1;
  result = sck_list_windows(&list, &count);
  std::vector<SCKWindowInfo> out;
  if (result == 0) out.assign(list, list + count);
  sck_free_window_list(list);
  return out;
}

TEST(SCKNativeTest, DiscoveryChoosesTheDisplayAndReadsItsScreen) {
  HeadlessConfig config;
  config.displays = {
      {.id = 1, .bounds = {0, 0, 1440, 900}, .scale = 2.0, .refresh_rate_hz = 120},
      {.id = 2, .bounds = {1440, 0, 1920, 1080}, .scale = 1.0, .refresh_rate_hz = 0},
      {.id = 3, .bounds = {0, 900, 800.7, 600.2}, .scale = 1.5, .refresh_rate_hz = 59.94},
  };
  DesktopScope scope(HeadlessDesktop::New(config));
  struct Case {
    int32_t index;
    uint32_t id;
    int32_t width, height;
    double scale;
    int32_t refresh;
  };
  for (const Case& c : {Case{0, 1, 1440, 900, 2.0, 120},
                        Case{1, 2, 1920, 1080, 1.0, 60},  // 0 Hz from the screen and mode
                        Case{2, 3, 800, 600, 1.5, 59},    // sizes and rate cut toward zero
                        Case{5, 1, 1440, 900, 2.0, 120},  // out of range: the first
                        Case{-1, 1, 1440, 900, 2.0, 120}}) {
    SCOPED_TRACE("index " + std::to_string(c.index));
    ASSERT_EQ(sck_discover(c.index), 0);
    EXPECT_EQ(sck_display_id(), c.id);
    EXPECT_EQ(sck_display_width(), c.width);
    EXPECT_EQ(sck_display_height(), c.height);
    EXPECT_EQ(sck_scale_factor(), c.scale);
    EXPECT_EQ(sck_display_refresh_rate(), c.refresh);
  }
}

TEST(SCKNativeTest, DiscoveryFailsWithoutContentOrDisplay) {
  auto d = HeadlessDesktop::New(SmallDesk());
  DesktopScope scope(d);
  d->FailNextContent(1);
  EXPECT_EQ(sck_discover(0), -1);
  d->SetDisplays({});
  EXPECT_EQ(sck_discover(0), -1);
  EXPECT_EQ(sck_start_stream(10, 1), -1);  // nothing was discovered
}

TEST(SCKNativeTest, StreamIsInPixelsAndLeavesOutTheDashboardWindows) {
  const Application browser{"chrome", "com.google.Chrome", 7};
  HeadlessConfig config = SmallDesk();
  config.windows = {MakeWindow(1, "Notes"), MakeWindow(2, "PELKO Dashboard"),
                    MakeWindow(3, "Chrome — http://localhost:8090/", {}, browser),
                    MakeWindow(4, ""),
                    MakeWindow(5, "127.0.0.1:3090", {}, std::nullopt, /*onScreen=*/false)};
  auto d = std::make_shared<ManualDesktop>(config);
  DesktopScope scope(d);
  base::LogCapture log;
  ASSERT_EQ(sck_discover(0), 0);
  ASSERT_EQ(sck_start_stream(20, 0), 0);

  desktop::StreamConfiguration c = d->LastConfig();
  EXPECT_EQ(c.width, 320);  // 160 points at scale 2
  EXPECT_EQ(c.height, 200);
  EXPECT_EQ(c.minimum_frame_interval, std::chrono::milliseconds(50));
  EXPECT_EQ(c.pixel_format, desktop::kPixelFormatBGRA);
  EXPECT_FALSE(c.shows_cursor);
  EXPECT_EQ(c.queue_depth, 3);
  EXPECT_EQ(sck_display_width(), 160);  // the getters stay in points

  desktop::ContentFilter f = d->LastFilter();
  EXPECT_EQ(f.display_id, 1u);
  EXPECT_EQ(f.included_applications, std::vector<Application>{browser});
  // The off-screen window is not in the discovery snapshot.
  EXPECT_EQ(f.excepted_windows, (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "[SCK] Auto-excluding window: \"PELKO Dashboard\" (id=2)",
                "[SCK] Auto-excluding window: \"Chrome — http://localhost:8090/\" (id=3)",
                "[SCK] Auto-excluded 2 dashboard window(s) to prevent mirror recursion"}));

  // Without dashboard windows nothing is logged.
  d->headless().SetWindows({MakeWindow(1, "Notes")});
  log.Clear();
  ASSERT_EQ(sck_discover(0), 0);
  ASSERT_EQ(sck_start_stream(20, 1), 0);
  EXPECT_TRUE(d->LastFilter().excepted_windows.empty());
  EXPECT_TRUE(d->LastConfig().shows_cursor);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(SCKNativeTest, TheSlotHandsOutTheNewestSampleOnce) {
  auto d = std::make_shared<ManualDesktop>(SmallDesk());
  DesktopScope scope(d);
  ASSERT_EQ(sck_discover(0), 0);
  ASSERT_EQ(sck_start_stream(30, 1), 0);
  EXPECT_FALSE(GetFrame());

  // Rows longer than width × 4 are kept as they are.
  ASSERT_TRUE(d->Deliver(4, 2, 20, 1));
  auto first = GetFrame();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, 4);
  EXPECT_EQ(first->height, 2);
  EXPECT_EQ(first->bytesPerRow, 20);
  EXPECT_EQ(first->pixels, std::vector<uint8_t>(40, 1));
  EXPECT_FALSE(GetFrame());  // handed out once

  // Two samples before one read: only the second, numbered two on.
  ASSERT_TRUE(d->Deliver(4, 2, 20, 2));
  ASSERT_TRUE(d->Deliver(4, 2, 20, 3));
  auto third = GetFrame();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->frameNo, first->frameNo + 2);
  EXPECT_EQ(third->pixels, std::vector<uint8_t>(40, 3));

  // A sample of another size takes the slot's place entirely.
  ASSERT_TRUE(d->Deliver(8, 3, 32, 4));
  auto bigger = GetFrame();
  ASSERT_TRUE(bigger);
  EXPECT_EQ(bigger->width, 8);
  EXPECT_EQ(bigger->height, 3);
  EXPECT_EQ(bigger->bytesPerRow, 32);
  EXPECT_EQ(bigger->pixels, std::vector<uint8_t>(96, 4));
  EXPECT_EQ(bigger->frameNo, first->frameNo + 3);

  // Stopping leaves an unread sample in the slot.
  ASSERT_TRUE(d->Deliver(8, 3, 32, 5));
  EXPECT_EQ(sck_stop_stream(), 0);
  EXPECT_FALSE(d->Deliver(8, 3, 32, 6));
  auto kept = GetFrame();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->pixels, std::vector<uint8_t>(96, 5));
}

// The frame loop's wait: a waiting sample answers at once, none waits out the limit, a
// sample or the stream's stop wakes a wait under way, and after the stop no wait waits.
TEST(SCKNativeTest, WaitFrameEndsOnASampleTheLimitOrTheStop) {
  using namespace std::chrono_literals;
  auto d = std::make_shared<ManualDesktop>(SmallDesk());
  DesktopScope scope(d);
  ASSERT_EQ(sck_discover(0), 0);
  EXPECT_EQ(sck_wait_frame(0ms), -1);  // no stream yet
  ASSERT_EQ(sck_start_stream(30, 1), 0);
  EXPECT_EQ(sck_wait_frame(10ms), 0);
  ASSERT_TRUE(d->Deliver(4, 2, 16, 1));
  EXPECT_EQ(sck_wait_frame(0ms), 1);
  EXPECT_EQ(sck_wait_frame(0ms), 1);  // waiting hands nothing out
  ASSERT_TRUE(GetFrame());
  EXPECT_EQ(sck_wait_frame(10ms), 0);

  // The limits are long: a waiter that is not woken fails the checks below.
  const auto woken = testsupport::Scaled(5000ms);
  auto forSample = std::async(std::launch::async, [] { return sck_wait_frame(30s); });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(d->Deliver(4, 2, 16, 2));
  ASSERT_EQ(forSample.wait_for(woken), std::future_status::ready);
  EXPECT_EQ(forSample.get(), 1);
  auto second = GetFrame();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->pixels, std::vector<uint8_t>(32, 2));

  auto forStop = std::async(std::launch::async, [] { return sck_wait_frame(30s); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sck_stop_stream(), 0);
  ASSERT_EQ(forStop.wait_for(woken), std::future_status::ready);
  EXPECT_EQ(forStop.get(), -1);
  EXPECT_EQ(sck_wait_frame(30s), -1);
}

// Rows and 16×16 tiles keep the number of the sample that last changed them, across
// samples nobody took, with spans cut to the picture and a new size changing everything.
TEST(SCKNativeTest, TheSlotKeepsTheChangeNumbersOfRowsAndTiles) {
  using Changes = testing::SampleChanges;
  using V = std::vector<uint64_t>;
  auto d = std::make_shared<ManualDesktop>(SmallDesk());
  DesktopScope scope(d);
  ASSERT_EQ(sck_discover(0), 0);
  ASSERT_EQ(sck_start_stream(30, 1), 0);
  // 40 × 20 pixels: tiles in 2 rows of 3, the last ones cut short.
  ASSERT_TRUE(d->Deliver(40, 20, 160, 1));
  auto first = GetFrame();
  ASSERT_TRUE(first);
  const uint64_t n = first->frameNo;
  EXPECT_EQ(first->changes.rows, V(20, n));
  EXPECT_EQ(first->changes.tiles, V(6, n));

  // One changed tile; then rows without tiles (every tile of those rows), read only after.
  ASSERT_TRUE(
      d->Deliver(40, 20, 160, 2, Changes{.all = false, .rows = {{2, 4}}, .tiles = {{0, 1, 2}}}));
  ASSERT_TRUE(d->Deliver(40, 20, 160, 3, Changes{.all = false, .rows = {{18, 20}}}));
  auto third = GetFrame();
  ASSERT_TRUE(third);
  ASSERT_EQ(third->frameNo, n + 2);
  V rows(20, n);
  rows[2] = rows[3] = n + 1;
  rows[18] = rows[19] = n + 2;
  EXPECT_EQ(third->changes.rows, rows);
  EXPECT_EQ(third->changes.tiles, (V{n, n + 1, n, n + 2, n + 2, n + 2}));

  // Spans outside the picture, inverted or empty are cut or dropped.
  ASSERT_TRUE(
      d->Deliver(40, 20, 160, 4,
                 Changes{.all = false,
                         .rows = {{-5, 1}, {19, 99}, {10, 5}, {7, 7}},
                         .tiles = {{-1, 0, 3}, {2, 0, 3}, {0, -3, 1}, {1, 2, 99}, {1, 1, 0}}}));
  auto fourth = GetFrame();
  ASSERT_TRUE(fourth);
  rows[0] = rows[19] = n + 3;
  EXPECT_EQ(fourth->changes.rows, rows);
  EXPECT_EQ(fourth->changes.tiles, (V{n + 3, n + 1, n, n + 2, n + 2, n + 3}));

  // A display size change in the middle of the stream: every row and tile is new, whatever
  // the sample says.
  ASSERT_TRUE(d->Deliver(48, 33, 192, 5, Changes{.all = false, .rows = {{0, 1}}}));
  auto resized = GetFrame();
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->changes.rows, V(33, n + 4));
  EXPECT_EQ(resized->changes.tiles, V(9, n + 4));
}

TEST(SCKNativeTest, StreamStartAndStopCodes) {
  auto d = HeadlessDesktop::New(SmallDesk());
  DesktopScope scope(d);
  EXPECT_EQ(sck_stop_stream(), 0);  // without a stream
  EXPECT_EQ(sck_start_stream(10, 1), -1);
  ASSERT_EQ(sck_discover(0), 0);

  d->SetAddOutputFails(true);
  EXPECT_EQ(sck_start_stream(10, 1), -2);
  d->SetAddOutputFails(false);
  d->SetStartFails(true);
  EXPECT_EQ(sck_start_stream(10, 1), -3);
  EXPECT_EQ(d->RunningStreams(), 0);
  d->SetStartFails(false);

  ASSERT_EQ(sck_start_stream(10, 1), 0);
  EXPECT_EQ(d->RunningStreams(), 1);
  ASSERT_EQ(sck_start_stream(10, 1), 0);  // a second start replaces the first stream
  EXPECT_EQ(d->RunningStreams(), 1);
  EXPECT_TRUE(testing::Eventually([] { return GetFrame().has_value(); }));
  EXPECT_EQ(sck_stop_stream(), 0);
  EXPECT_EQ(d->RunningStreams(), 0);
  EXPECT_EQ(sck_stop_stream(), 0);
}

TEST(SCKNativeTest, UpdateExclusionRebuildsTheFilterFromEveryWindow) {
  HeadlessConfig config = SmallDesk();
  config.windows = {MakeWindow(1, "Notes"), MakeWindow(2, "Mail"),
                    MakeWindow(5, "Hidden", {}, std::nullopt, /*onScreen=*/false)};
  auto d = HeadlessDesktop::New(config);
  DesktopScope scope(d);
  ASSERT_EQ(sck_discover(0), 0);
  const uint32_t ids[] = {5, 2, 99};

  base::LogCapture log;
  EXPECT_EQ(sck_update_exclusion(ids, 3), -1);  // no stream yet
  EXPECT_TRUE(log.Lines().empty());

  ASSERT_EQ(sck_start_stream(10, 1), 0);
  auto lastExcepted = [&] { return d->AppliedFilters().back().excepted_windows; };
  // The snapshot holds every window, off-screen ones too, in its own order.
  EXPECT_EQ(sck_update_exclusion(ids, 3), 0);
  EXPECT_EQ(lastExcepted(), (std::vector<uint32_t>{2, 5}));
  // A window that appeared after the stream started is found in the fresh snapshot.
  config.windows.push_back(MakeWindow(6, "New"));
  d->SetWindows(config.windows);
  const uint32_t six = 6;
  EXPECT_EQ(sck_update_exclusion(&six, 1), 0);
  EXPECT_EQ(lastExcepted(), std::vector<uint32_t>{6});
  // No ids, or ids that match nothing: a filter without exclusions.
  EXPECT_EQ(sck_update_exclusion(nullptr, 0), 0);
  EXPECT_TRUE(lastExcepted().empty());
  EXPECT_EQ(sck_update_exclusion(ids + 2, 1), 0);
  EXPECT_TRUE(lastExcepted().empty());
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "[SCK] sck_update_exclusion: matched 2 window(s) for exclusion",
                             "[SCK] sck_update_exclusion: matched 1 window(s) for exclusion",
                             "[SCK] sck_update_exclusion: matched 0 window(s) for exclusion",
                             "[SCK] sck_update_exclusion: matched 0 window(s) for exclusion"}));

  log.Clear();
  d->FailNextContent(1);
  EXPECT_EQ(sck_update_exclusion(ids, 3), -2);
  EXPECT_TRUE(log.Lines().empty());
  d->SetFilterUpdateFails(true);
  EXPECT_EQ(sck_update_exclusion(ids, 3), -3);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "[SCK] sck_update_exclusion: matched 2 window(s) for exclusion",
                             "[SCK] updateContentFilter error: headless: the filter update was "
                             "refused"}));
}

TEST(SCKNativeTest, ExcludeAppMatchesTheBundleExactly) {
  const Application notes{"notes", "org.notes", 11};
  const Application browser{"chrome", "com.google.Chrome", 12};
  HeadlessConfig config = SmallDesk();
  config.windows = {MakeWindow(1, "Note A", {}, notes), MakeWindow(2, "Browser", {}, browser),
                    MakeWindow(3, "Note B", {}, notes), MakeWindow(4, "Ownerless")};
  auto d = HeadlessDesktop::New(config);
  DesktopScope scope(d);
  ASSERT_EQ(sck_discover(0), 0);
  EXPECT_EQ(sck_exclude_app("org.notes"), -1);  // no stream yet
  ASSERT_EQ(sck_start_stream(10, 1), 0);

  struct Case {
    const char* bundle;
    std::vector<uint32_t> excepted;
  };
  // Case matters; a window without an owning application never matches, not even "".
  for (const Case& c :
       {Case{"org.notes", {1, 3}}, Case{"ORG.NOTES", {}}, Case{"", {}}, Case{"no.such.app", {}}}) {
    SCOPED_TRACE(c.bundle);
    base::LogCapture log;
    EXPECT_EQ(sck_exclude_app(c.bundle), 0);
    EXPECT_EQ(d->AppliedFilters().back().excepted_windows, c.excepted);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{fmt::format(
                               "[SCK] sck_exclude_app: matched {} window(s) for bundle {}",
                               c.excepted.size(), c.bundle)});
  }
}

TEST(SCKNativeTest, ListWindowsHandsOutRecordsOfTheSnapshot) {
  const std::string longTitle = [] {
    std::string t;
    for (int i = 0; i < 150; ++i) t += "é";  // 300 bytes, two a character
    return t;
  }();
  HeadlessConfig config = SmallDesk();
  config.windows = {
      MakeWindow(7, "Notes", {10.7, -3.5, 300.9, 0.4}, Application{"notes", "org.notes", 3}),
      MakeWindow(8, longTitle), MakeWindow(9, std::string(255, 'a')),
      MakeWindow(10, std::string(256, 'b'))};
  config.windows[0].layer = 3;
  auto d = HeadlessDesktop::New(config);
  DesktopScope scope(d);

  int32_t result = 0;
  ListWindows(result);
  EXPECT_EQ(result, -1);  // no snapshot yet

  ASSERT_EQ(sck_discover(0), 0);
  auto records = ListWindows(result);
  ASSERT_EQ(result, 0);
  ASSERT_EQ(records.size(), 4u);
  const SCKWindowInfo& notes = records[0];
  EXPECT_EQ(notes.windowID, 7u);
  EXPECT_EQ(notes.x, 10);  // cut toward zero
  EXPECT_EQ(notes.y, -3);
  EXPECT_EQ(notes.width, 300);
  EXPECT_EQ(notes.height, 0);
  EXPECT_EQ(notes.onScreen, 1);
  EXPECT_EQ(notes.layer, 3);
  EXPECT_STREQ(notes.title, "Notes");
  EXPECT_STREQ(notes.appName, "notes");
  EXPECT_STREQ(notes.bundleID, "org.notes");

  // Without an owner the application texts are empty; long texts stay terminated and
  // are cut between characters.
  EXPECT_STREQ(records[1].appName, "");
  EXPECT_STREQ(records[1].bundleID, "");
  EXPECT_EQ(std::string(records[1].title), longTitle.substr(0, 254));
  EXPECT_EQ(base::ValidUTF8(records[1].title), records[1].title);
  EXPECT_EQ(std::string(records[2].title), std::string(255, 'a'));
  EXPECT_EQ(std::string(records[3].title), std::string(255, 'b'));

  d->SetWindows({});
  ASSERT_EQ(sck_refresh_content(), 0);
  EXPECT_TRUE(ListWindows(result).empty());
  EXPECT_EQ(result, 0);
  d->FailNextContent(1);
  EXPECT_EQ(sck_refresh_content(), -1);
}

TEST(SCKNativeTest, DashboardTitles) {
  struct Case {
    std::string title;
    bool pelko;
  };
  for (const Case& c :
       {Case{"Pelko", true}, Case{"PELKO Dashboard", true}, Case{"http://LOCALHOST:8090/", true},
        Case{"localhost:3090", true}, Case{"127.0.0.1:8090 - Chromium", true},
        Case{"127.0.0.1:3090", true}, Case{"localhost:8091", false}, Case{"pelk o", false},
        Case{"", false}, Case{"Notes", false}})
    EXPECT_EQ(sck_is_pelko_window(c.title), c.pelko) << c.title;
}

// Runs `call` on a thread of its own; its result, or nothing when it has not returned in
// `limit` (the thread is then left wedged, so that the test can still report).
std::optional<int32_t> Within(std::chrono::milliseconds limit, std::function<int32_t()> call) {
  auto task = std::make_shared<std::packaged_task<int32_t()>>(std::move(call));
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// A platform that never answers: each call gives up after the wait limit with its
// failure code and one line saying so, and nothing stays locked once answers come again.
TEST(SCKNativeTest, ALostCompletionFailsTheCallInsteadOfWedgingIt) {
  auto d = HeadlessDesktop::New(SmallDesk());
  DesktopScope scope(d);
  sck_set_wait_limit(std::chrono::milliseconds(100));
  ASSERT_EQ(sck_discover(0), 0);
  ASSERT_EQ(sck_start_stream(10, 1), 0);
  const uint32_t one = 1;

  struct Case {
    desktop::LostCompletions lost;
    std::function<int32_t()> call;
    int32_t result;
    std::string line;
  };
  const std::string content = "[SCK] getShareableContent: no answer from the platform after 100ms";
  const std::vector<Case> cases = {
      {{.content = true}, sck_refresh_content, -1, content},
      {{.content = true}, [] { return sck_discover(0); }, -1, content},
      {{.content = true}, [&] { return sck_update_exclusion(&one, 1); }, -2, content},
      {{.content = true}, [] { return sck_exclude_app("org.notes"); }, -2, content},
      {{.filter_update = true},
       [&] { return sck_update_exclusion(&one, 1); },
       -3,
       "[SCK] updateContentFilter: no answer from the platform after 100ms"},
      {{.stop = true},
       sck_stop_stream,
       0,
       "[SCK] stopCapture: no answer from the platform after 100ms"},
      {{.start = true},
       [] { return sck_start_stream(10, 1); },
       -3,
       "[SCK] startCapture: no answer from the platform after 100ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    base::LogCapture log;
    d->SetLostCompletions(c.lost);
    auto result = Within(std::chrono::seconds(10), c.call);
    d->SetLostCompletions({});
    ASSERT_TRUE(result) << "the call waited without end";
    EXPECT_EQ(*result, c.result);
    EXPECT_TRUE(log.Contains(c.line));
  }

  // Answers again: every operation that takes the content lock works.
  EXPECT_EQ(sck_refresh_content(), 0);
  ASSERT_EQ(sck_start_stream(10, 1), 0);
  EXPECT_EQ(sck_update_exclusion(&one, 1), 0);
  EXPECT_EQ(sck_stop_stream(), 0);
  sck_set_wait_limit(std::chrono::seconds(5));
}

}  // namespace
}  // namespace capture
