#include "desktop/headless/headless_desktop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

namespace desktop {
namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

// The BGRA pixel at (x, y) of a packed picture.
uint32_t PixelAt(const Image& img, int x, int y) {
  uint32_t p;
  std::memcpy(&p, img.pixels.data() + y * img.bytes_per_row + x * 4, 4);
  return p;
}

Window NotesWindow(uint32_t id = 7) {
  return Window{.id = id,
                .frame = {100, 100, 300, 200},
                .title = "Notes",
                .on_screen = true,
                .owner = Application{"notes", "org.notes", 42}};
}

// Waits for a completion and hands its result back.
base::Result<void> Await(std::function<void(Completion)> call) {
  std::promise<base::Result<void>> p;
  call([&](base::Result<void> r) { p.set_value(std::move(r)); });
  return p.get_future().get();
}

base::Result<ShareableContent> Content(HeadlessDesktop& d, bool on_screen_only) {
  std::promise<base::Result<ShareableContent>> p;
  d.GetShareableContent(on_screen_only, [&](auto r) { p.set_value(std::move(r)); });
  return p.get_future().get();
}

HeadlessConfig OneDisplay() {
  HeadlessConfig c;
  c.displays = {Display{.id = 1, .bounds = {0, 0, 640, 400}, .scale = 2.0, .refresh_rate_hz = 60}};
  c.clock = [] { return SysClock::time_point(12h + 34min + 56s); };
  return c;
}

TEST(HeadlessDesktopTest, ContentListsWindowsApplicationsAndFailsWhenInjected) {
  auto c = OneDisplay();
  Window hidden = NotesWindow(8);
  hidden.on_screen = false;
  hidden.owner = Application{"mail", "org.mail", 43};
  c.windows = {NotesWindow(), hidden};
  auto d = HeadlessDesktop::New(c);

  auto on_screen = Content(*d, true);
  ASSERT_TRUE(on_screen);
  ASSERT_EQ(on_screen->windows.size(), 1u);
  EXPECT_EQ(on_screen->windows[0].title, "Notes");
  ASSERT_EQ(on_screen->displays.size(), 1u);
  EXPECT_EQ(on_screen->displays[0].pixel_width, 1280);
  auto all = Content(*d, false);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->windows.size(), 2u);
  EXPECT_EQ(all->applications.size(), 2u);

  d->FailNextContent(2);
  EXPECT_FALSE(Content(*d, true));
  EXPECT_FALSE(Content(*d, true));
  EXPECT_TRUE(Content(*d, true));
}

TEST(HeadlessDesktopTest, PictureShowsWindowsTheClockAndThePointerOnlyWhenAsked) {
  auto c = OneDisplay();
  c.windows = {NotesWindow()};
  c.pointer = {500, 300};
  auto d = HeadlessDesktop::New(c);
  ContentFilter all{.display_id = 1};
  Image with = d->Render(all, 1280, 800, true);
  Image without = d->Render(all, 1280, 800, false);
  ASSERT_EQ(with.pixels.size(), 1280u * 800 * 4);

  // Every pixel is opaque.
  for (size_t i = 3; i < with.pixels.size(); i += 4) ASSERT_EQ(with.pixels[i], 0xFF);
  // The window body (points 100..400 × 100..300, title bar 22 points) at scale 2.
  const uint32_t body = PixelAt(without, 500, 400);
  EXPECT_EQ(PixelAt(without, 201, 245), body);
  EXPECT_EQ(PixelAt(without, 798, 598), body);
  EXPECT_NE(PixelAt(without, 190, 400), body);  // left of the window
  // The pointer is drawn at its place only when asked.
  EXPECT_NE(PixelAt(with, 1000 + 2, 600 + 10), PixelAt(without, 1000 + 2, 600 + 10));
  EXPECT_EQ(PixelAt(with, 20, 20), PixelAt(without, 20, 20));

  // An excepted window is not drawn at all.
  Image excepted =
      d->Render(ContentFilter{.display_id = 1, .excepted_windows = {7}}, 1280, 800, false);
  EXPECT_NE(PixelAt(excepted, 500, 400), body);

  // The same moment gives the same picture; another second changes only the clock strip.
  EXPECT_EQ(d->Render(all, 1280, 800, false).pixels, without.pixels);
  d->SetClock([] { return SysClock::time_point(12h + 34min + 57s); });
  Image later = d->Render(all, 1280, 800, false);
  EXPECT_NE(later.pixels, without.pixels);
  const size_t strip_start = (800 - 40) * without.bytes_per_row;
  EXPECT_TRUE(
      std::equal(later.pixels.begin(), later.pixels.begin() + strip_start, without.pixels.begin()));
}

TEST(HeadlessDesktopTest, StreamDeliversBGRASamplesOnTheQueueAtTheInterval) {
  auto d = HeadlessDesktop::New(OneDisplay());
  auto queue = std::make_shared<DispatchQueue>("test.samples");
  auto stream = d->CreateStream(ContentFilter{.display_id = 1},
                                StreamConfiguration{.minimum_frame_interval = 20ms});
  std::mutex mu;
  std::vector<SysClock::time_point> times;
  PixelBuffer last;
  std::vector<uint8_t> copy;
  std::atomic<bool> on_queue_thread{true};
  const auto caller = std::this_thread::get_id();
  ASSERT_TRUE(stream->AddStreamOutput(
      [&](const PixelBuffer& b) {
        if (std::this_thread::get_id() == caller) on_queue_thread = false;
        std::lock_guard lock(mu);
        times.push_back(SysClock::now());
        last = b;
        copy.assign(b.base_address, b.base_address + b.bytes_per_row * b.height);
      },
      queue));
  ASSERT_TRUE(Await([&](Completion c) { stream->StartCapture(std::move(c)); }));
  EXPECT_EQ(d->RunningStreams(), 1);
  const auto started = SysClock::now();
  for (auto until = SysClock::now() + 5s; SysClock::now() < until;) {
    {
      std::lock_guard lock(mu);
      if (times.size() >= 6) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(Await([&](Completion c) { stream->StopCapture(std::move(c)); }));
  const auto elapsed = SysClock::now() - started;
  EXPECT_EQ(d->RunningStreams(), 0);
  stream.reset();  // before the handler's captures go
  queue.reset();   // drains

  std::lock_guard lock(mu);
  ASSERT_GE(times.size(), 6u);
  // Never more often than the minimum interval (a slow machine only gives fewer).
  EXPECT_LE(times.size(), static_cast<size_t>(elapsed / 20ms) + 2);
  EXPECT_TRUE(on_queue_thread);
  EXPECT_EQ(last.width, 1280);
  EXPECT_EQ(last.height, 800);
  EXPECT_EQ(last.bytes_per_row, 1280u * 4);
  EXPECT_EQ(last.pixel_format, kPixelFormatBGRA);
  EXPECT_EQ(copy, d->Render(ContentFilter{.display_id = 1}, 1280, 800, true).pixels);
}

// A sample as the test keeps it: its pixels and what it says changed.
struct Kept {
  std::vector<uint8_t> pixels;
  bool all = true;
  std::vector<RowSpan> rows;
  std::vector<TileSpan> tiles;
};

// Every pixel that differs from the sample before lies in a row and a tile the sample says
// changed.
void ExpectChangesCover(const Kept& before, const Kept& now, int width, int height) {
  if (now.all) return;
  auto in_rows = [&](int y) {
    return std::any_of(now.rows.begin(), now.rows.end(),
                       [&](const RowSpan& r) { return y >= r.begin && y < r.end; });
  };
  auto in_tiles = [&](int x, int y) {
    return std::any_of(now.tiles.begin(), now.tiles.end(), [&](const TileSpan& t) {
      return t.row == y / kTileSize && x / kTileSize >= t.begin && x / kTileSize < t.end;
    });
  };
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const size_t at = (static_cast<size_t>(y) * width + x) * 4;
      if (std::memcmp(&before.pixels[at], &now.pixels[at], 4) == 0) continue;
      ASSERT_TRUE(in_rows(y) && in_tiles(x, y)) << "pixel " << x << "," << y << " changed unmarked";
    }
}

// The stream redraws only what changed since the sample a buffer held (the clock, the
// pointer where it was and is, everything for new windows) and says which rows and tiles
// changed; the pictures are still exactly the whole picture of the moment.
TEST(HeadlessDesktopTest, SamplesRedrawAndMarkOnlyWhatChanged) {
  HeadlessConfig config = OneDisplay();
  config.windows = {NotesWindow()};
  std::atomic<int> seconds{0};
  config.clock = [&] { return SysClock::time_point(12h + std::chrono::seconds(seconds.load())); };
  auto d = HeadlessDesktop::New(config);
  auto queue = std::make_shared<DispatchQueue>("test.redraw");
  auto stream = d->CreateStream(ContentFilter{.display_id = 1},
                                StreamConfiguration{.minimum_frame_interval = 5ms});
  std::mutex mu;
  std::vector<Kept> kept;
  ASSERT_TRUE(stream->AddStreamOutput(
      [&](const PixelBuffer& b) {
        Kept k{.pixels = std::vector<uint8_t>(b.base_address,
                                              b.base_address + b.bytes_per_row * b.height),
               .all = b.all_rows_changed,
               .rows = b.changed_rows,
               .tiles = b.changed_tiles};
        std::lock_guard lock(mu);
        kept.push_back(std::move(k));
      },
      queue));
  ASSERT_TRUE(Await([&](Completion c) { stream->StartCapture(std::move(c)); }));
  // Samples made from now on, once a few of them have come.
  auto settle = [&] {
    size_t from;
    {
      std::lock_guard lock(mu);
      from = kept.size();
    }
    for (auto until = SysClock::now() + 5s; SysClock::now() < until;) {
      {
        std::lock_guard lock(mu);
        if (kept.size() >= from + 4) return from;
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "too few samples";
    return from;
  };
  auto rows_marked = [&](size_t from) {
    std::lock_guard lock(mu);
    std::vector<RowSpan> rows;
    for (size_t i = from; i < kept.size(); ++i)
      rows.insert(rows.end(), kept[i].rows.begin(), kept[i].rows.end());
    return rows;
  };
  settle();
  const size_t still = settle();
  EXPECT_TRUE(rows_marked(still).empty()) << "a still picture marked rows";

  seconds = 1;  // the clock strip alone: its 40 bottom rows at scale 2
  const size_t ticked = settle();
  for (const RowSpan& r : rows_marked(ticked)) EXPECT_GE(r.begin, 760);
  // The whole picture of the moment, from a buffer that was partly redrawn.
  auto expect_whole = [&] {
    settle();
    std::lock_guard lock(mu);
    EXPECT_EQ(kept.back().pixels,
              d->Render(ContentFilter{.display_id = 1}, 1280, 800, true).pixels);
  };
  expect_whole();
  d->PostEvent(MouseEvent(EventType::kMouseMoved, {300, 50}, MouseButton::kLeft));
  expect_whole();
  Window moved = NotesWindow();
  moved.frame.x = 250;
  d->SetWindows({moved});
  d->PostEvent(MouseEvent(EventType::kMouseMoved, {20, 300}, MouseButton::kLeft));
  expect_whole();
  stream.reset();
  queue.reset();

  std::lock_guard lock(mu);
  ASSERT_GE(kept.size(), 2u);
  EXPECT_TRUE(kept.front().all);
  for (size_t i = 1; i < kept.size(); ++i) {
    SCOPED_TRACE("sample " + std::to_string(i));
    ExpectChangesCover(kept[i - 1], kept[i], 1280, 800);
  }
}

// The change numbers a sample carries count on from the stream's first number and say what
// its spans say: a row has the sample's own number exactly when the sample changed it.
TEST(HeadlessDesktopTest, SamplesCarryChangeNumbersFromTheFirstNumberOn) {
  HeadlessConfig config = OneDisplay();
  std::atomic<int> seconds{0};
  config.clock = [&] { return SysClock::time_point(12h + std::chrono::seconds(seconds.load())); };
  auto d = HeadlessDesktop::New(config);
  auto queue = std::make_shared<DispatchQueue>("test.versions");
  auto stream = d->CreateStream(
      ContentFilter{.display_id = 1},
      StreamConfiguration{.minimum_frame_interval = 5ms, .first_sample_number = 100});
  std::mutex mu;
  struct Seen {
    std::shared_ptr<const SampleVersions> versions;
    bool all;
    std::vector<RowSpan> rows;
  };
  std::vector<Seen> seen;
  ASSERT_TRUE(stream->AddStreamOutput(
      [&](const PixelBuffer& b) {
        std::lock_guard lock(mu);
        seen.push_back({b.versions, b.all_rows_changed, b.changed_rows});
      },
      queue));
  ASSERT_TRUE(Await([&](Completion c) { stream->StartCapture(std::move(c)); }));
  auto until = [&](size_t n) {
    for (auto end = SysClock::now() + 5s; SysClock::now() < end;) {
      {
        std::lock_guard lock(mu);
        if (seen.size() >= n) return;
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "too few samples";
  };
  until(3);
  seconds = 1;  // the clock strip changes
  size_t from;
  {
    std::lock_guard lock(mu);
    from = seen.size();
  }
  until(from + 3);
  ASSERT_TRUE(Await([&](Completion c) { stream->StopCapture(std::move(c)); }));
  std::lock_guard lock(mu);
  bool ticked = false;
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE("sample " + std::to_string(i));
    const Seen& s = seen[i];
    ASSERT_TRUE(s.versions);
    const uint64_t number = 100 + i;
    EXPECT_EQ(s.versions->number, number);
    ASSERT_EQ(s.versions->rows.size(), 800u);
    EXPECT_EQ(s.versions->tiles.size(), size_t{80} * 50);
    EXPECT_EQ(s.all, i == 0);
    for (int32_t y = 0; y < 800; ++y) {
      const bool in_rows = s.all || std::any_of(s.rows.begin(), s.rows.end(), [&](RowSpan r) {
                             return y >= r.begin && y < r.end;
                           });
      ASSERT_EQ(s.versions->rows[size_t(y)] == number, in_rows) << "row " << y;
      ASSERT_LE(s.versions->rows[size_t(y)], number);
    }
    ticked |= !s.all && !s.rows.empty();
  }
  EXPECT_TRUE(ticked) << "no sample changed the clock";
}

TEST(HeadlessDesktopTest, SamplesBeyondTheQueueDepthAreDropped) {
  auto d = HeadlessDesktop::New(OneDisplay());
  auto queue = std::make_shared<DispatchQueue>("test.slow");
  auto stream = d->CreateStream(
      ContentFilter{.display_id = 1},
      StreamConfiguration{
          .width = 64, .height = 40, .minimum_frame_interval = 2ms, .queue_depth = 3});
  std::latch release(1);
  std::atomic<int> handled{0};
  ASSERT_TRUE(stream->AddStreamOutput(
      [&](const PixelBuffer& b) {
        EXPECT_EQ(b.width, 64);
        release.wait();
        ++handled;
      },
      queue));
  ASSERT_TRUE(Await([&](Completion c) { stream->StartCapture(std::move(c)); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(queue->Pending(), 3u);
  release.count_down();
  stream.reset();
  queue.reset();
  EXPECT_GE(handled, 3);
}

// A stop answers while a sample is being handled, without waiting for it; the samples
// queued behind it are dropped, and a later start delivers again, its first sample
// showing everything (what the dropped ones changed was never seen).
TEST(HeadlessDesktopTest, AStopAnswersDuringADeliveryAndDropsWhatIsQueued) {
  auto d = HeadlessDesktop::New(OneDisplay());
  auto queue = std::make_shared<DispatchQueue>("test.stop");
  auto stream = d->CreateStream(
      ContentFilter{.display_id = 1},
      StreamConfiguration{
          .width = 64, .height = 40, .minimum_frame_interval = 2ms, .queue_depth = 3});
  std::promise<void> entered;
  std::latch release(1);
  std::mutex mu;
  std::vector<bool> all_rows;  // of each sample handled
  ASSERT_TRUE(stream->AddStreamOutput(
      [&](const PixelBuffer& b) {
        bool first;
        {
          std::lock_guard lock(mu);
          first = all_rows.empty();
          all_rows.push_back(b.all_rows_changed);
        }
        if (first) {
          entered.set_value();
          release.wait();
        }
      },
      queue));
  ASSERT_TRUE(Await([&](Completion c) { stream->StartCapture(std::move(c)); }));
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  for (auto until = SysClock::now() + 10s; queue->Pending() < 3 && SysClock::now() < until;)
    std::this_thread::sleep_for(2ms);
  ASSERT_EQ(queue->Pending(), 3u) << "one sample handled, two queued";

  std::promise<base::Result<void>> stopped;
  stream->StopCapture([&](base::Result<void> r) { stopped.set_value(std::move(r)); });
  auto answer = stopped.get_future();
  const bool answered = answer.wait_for(10s) == std::future_status::ready;
  release.count_down();
  ASSERT_TRUE(answered) << "the stop waited for the handler";
  EXPECT_TRUE(answer.get());
  std::promise<void> drained;
  queue->Async([&] { drained.set_value(); });
  drained.get_future().wait();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(all_rows.size(), 1u) << "a queued sample was delivered after the stop";
  }

  ASSERT_TRUE(Await([&](Completion c) { stream->StartCapture(std::move(c)); }));
  for (auto until = SysClock::now() + 10s; SysClock::now() < until;) {
    {
      std::lock_guard lock(mu);
      if (all_rows.size() >= 3) break;
    }
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(Await([&](Completion c) { stream->StopCapture(std::move(c)); }));
  stream.reset();
  queue.reset();
  std::lock_guard lock(mu);
  ASSERT_GE(all_rows.size(), 2u) << "no sample after the second start";
  EXPECT_TRUE(all_rows[1]) << "the first sample of the second run marks only some rows";
}

TEST(HeadlessDesktopTest, InjectedStreamFailuresAnswerThroughCompletions) {
  auto d = HeadlessDesktop::New(OneDisplay());
  auto queue = std::make_shared<DispatchQueue>("test.fail");
  auto stream = d->CreateStream(ContentFilter{.display_id = 1}, {});

  d->SetAddOutputFails(true);
  EXPECT_FALSE(stream->AddStreamOutput([](const PixelBuffer&) {}, queue));
  d->SetAddOutputFails(false);
  ASSERT_TRUE(stream->AddStreamOutput([](const PixelBuffer&) {}, queue));

  d->SetStartFails(true);
  EXPECT_FALSE(Await([&](Completion c) { stream->StartCapture(std::move(c)); }));
  EXPECT_EQ(d->RunningStreams(), 0);
  d->SetStartFails(false);
  ASSERT_TRUE(Await([&](Completion c) { stream->StartCapture(std::move(c)); }));

  d->SetFilterUpdateFails(true);
  auto refused = Await([&](Completion c) {
    stream->UpdateContentFilter(ContentFilter{.display_id = 1, .excepted_windows = {9}},
                                std::move(c));
  });
  EXPECT_FALSE(refused);
  d->SetFilterUpdateFails(false);
  ASSERT_TRUE(Await([&](Completion c) {
    stream->UpdateContentFilter(ContentFilter{.display_id = 1, .excepted_windows = {7}},
                                std::move(c));
  }));
  auto filters = d->AppliedFilters();
  ASSERT_EQ(filters.size(), 2u);  // the start and the accepted update
  EXPECT_TRUE(filters[0].excepted_windows.empty());
  EXPECT_EQ(filters[1].excepted_windows, std::vector<uint32_t>{7});
  // Stopping a stopped stream answers without error.
  EXPECT_TRUE(Await([&](Completion c) { stream->StopCapture(std::move(c)); }));
  EXPECT_TRUE(Await([&](Completion c) { stream->StopCapture(std::move(c)); }));
}

TEST(HeadlessDesktopTest, EventsAreRecordedInOrderWithTimesAndMoveThePointer) {
  auto d = HeadlessDesktop::New(OneDisplay());
  auto t0 = std::chrono::steady_clock::now();
  d->PostEvent(MouseEvent(EventType::kMouseMoved, {10, 20}, MouseButton::kLeft));
  d->PostEvent(ScrollWheelEvent(ScrollUnit::kPixel, 2, -3, 4));
  Event down = MouseEvent(EventType::kOtherMouseDown, {30, 40}, MouseButton::kCenter);
  down.click_state = 2;
  d->PostEvent(down);
  Event key = KeyboardEvent(0, true);
  key.unicode = u"\U0001F600";
  d->PostEvent(key);

  EXPECT_EQ(d->PointerLocation(), (Point{30, 40}));
  auto events = d->Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].event.type, EventType::kMouseMoved);
  EXPECT_EQ(events[1].event.wheel1, -3);
  EXPECT_EQ(events[1].event.wheel2, 4);
  EXPECT_EQ(events[2].event.click_state, 2);
  EXPECT_EQ(events[2].event.button, MouseButton::kCenter);
  EXPECT_EQ(events[3].event.unicode.size(), 2u);  // a surrogate pair
  EXPECT_GE(events[0].time, t0);
  for (size_t i = 1; i < events.size(); ++i) EXPECT_GE(events[i].time, events[i - 1].time);
  d->ClearEvents();
  EXPECT_TRUE(d->Events().empty());
}

// Mouse events happen where the pointer can be: a place off every display goes to the
// nearest point of one, and is recorded there.
TEST(HeadlessDesktopTest, MouseEventsOffTheDisplaysLandOnTheNearestOne) {
  HeadlessConfig config;
  // A 1000 × 600 main display and a 500 × 800 one to its right, lower by 100: the area
  // below the main display and left of the second is on neither.
  config.displays = {Display{.id = 1, .bounds = {0, 0, 1000, 600}},
                     Display{.id = 2, .bounds = {1000, 100, 500, 800}}};
  auto d = HeadlessDesktop::New(config);
  struct Case {
    Point asked, landed;
  };
  for (const Case& c : {
           Case{{40000, 300}, {1499, 300}},  // right of the second display
           Case{{1499, 899}, {1499, 899}},   // its last point
           Case{{1500, 900}, {1499, 899}},   // one past it
           Case{{500, 700}, {500, 599}},     // below the main display
           Case{{990, 880}, {1000, 880}},    // nearer the second display
           Case{{1200, 50}, {1200, 100}},    // above the second display
           Case{{-70000, -1e12}, {0, 0}},    // far off, up and left
           Case{{3e9, 3e9}, {1499, 899}},    // beyond 32 bits, down and right
           Case{{10, 20}, {10, 20}},         // on screen: as it is
       }) {
    SCOPED_TRACE(testing::Message() << c.asked.x << "," << c.asked.y);
    for (EventType type : {EventType::kMouseMoved, EventType::kRightMouseDown,
                           EventType::kLeftMouseDragged, EventType::kOtherMouseUp}) {
      d->ClearEvents();
      d->PostEvent(MouseEvent(type, c.asked, MouseButton::kLeft));
      EXPECT_EQ(d->PointerLocation(), c.landed);
      auto events = d->Events();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].event.location, c.landed);
    }
  }
}

TEST(HeadlessDesktopTest, GrantsUrlsAndDialogsAreRecorded) {
  auto c = OneDisplay();
  c.screen_capture_granted = false;
  c.grant_screen_capture_on_request = true;
  auto d = HeadlessDesktop::New(c);
  EXPECT_FALSE(d->PreflightScreenCaptureAccess());
  EXPECT_TRUE(d->RequestScreenCaptureAccess());
  EXPECT_TRUE(d->PreflightScreenCaptureAccess());
  EXPECT_EQ(d->ScreenCaptureRequests(), 1);
  EXPECT_TRUE(d->OpenURL("http://localhost:8090"));
  EXPECT_EQ(d->OpenedURLs(), std::vector<std::string>{"http://localhost:8090"});
  d->ShowDialog({"权限申请", "Pelko 需要屏幕录制权限才能运行。", "好的"});
  ASSERT_EQ(d->Dialogs().size(), 1u);
  EXPECT_EQ(d->Dialogs()[0].button, "好的");
}

TEST(HeadlessDesktopTest, WindowListImageCropsAtTheDisplayScale) {
  auto c = OneDisplay();
  c.windows = {NotesWindow()};
  auto d = HeadlessDesktop::New(c);
  auto img = d->WindowListImage({100, 150, 50, 25});
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 100);
  EXPECT_EQ(img->height, 50);
  EXPECT_EQ(img->bytes_per_row, 400u);
  Image full = d->Render(ContentFilter{.display_id = 1}, 1280, 800, false);
  EXPECT_EQ(PixelAt(*img, 10, 10), PixelAt(full, 210, 310));
  // A rectangle off every display has nothing to show.
  EXPECT_FALSE(d->WindowListImage({5000, 5000, 10, 10}));
}

}  // namespace
}  // namespace desktop
