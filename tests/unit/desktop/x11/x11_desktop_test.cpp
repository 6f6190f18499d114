#include "desktop/x11/x11_desktop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "base/log.h"
#include "desktop/x11/frame_grabber.h"
#include "subprocess.h"
#include "time_scale.h"
#include "xvfb_session.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;

// A window of the probe client, its process and where the desktop sees it.
struct ProbeWindow {
  std::unique_ptr<testsupport::Subprocess> process;
  uint32_t id = 0;
  Window window{};
};

// A tile as (tile row, tile column).
using Tile = std::pair<int, int>;

// Collects the samples of a stream as copies, and the tiles each says changed.
class SampleSink {
 public:
  void Add(const PixelBuffer& b) {
    Image img{.width = b.width, .height = b.height, .bytes_per_row = b.bytes_per_row};
    img.pixels.assign(b.base_address, b.base_address + b.bytes_per_row * b.height);
    std::lock_guard lock(mu_);
    images_.push_back(std::move(img));
    all_.push_back(b.all_rows_changed);
    tiles_.push_back(b.changed_tiles);
    cv_.notify_all();
  }
  // The tiles marked changed by the samples from `from` on; nothing when one of them
  // changed everything.
  std::optional<std::set<Tile>> TilesSince(size_t from) {
    std::lock_guard lock(mu_);
    std::set<Tile> tiles;
    for (size_t i = from; i < tiles_.size(); ++i) {
      if (all_[i]) return std::nullopt;
      for (const TileSpan& t : tiles_[i])
        for (int c = t.begin; c < t.end; ++c) tiles.insert({t.row, c});
    }
    return tiles;
  }
  // The first sample after `skip` that satisfies `ok`, within `timeout`.
  std::optional<Image> WaitFor(std::function<bool(const Image&)> ok,
                               std::chrono::milliseconds timeout, size_t skip = 0) {
    std::unique_lock lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t seen = skip;
    for (;;) {
      for (; seen < images_.size(); ++seen)
        if (ok(images_[seen])) return images_[seen];
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && seen == images_.size())
        return std::nullopt;
    }
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return images_.size();
  }
  std::vector<Image> All() {
    std::lock_guard lock(mu_);
    return images_;
  }
  std::optional<Image> Last() {
    std::lock_guard lock(mu_);
    if (images_.empty()) return std::nullopt;
    return images_.back();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Image> images_;
  std::vector<bool> all_;
  std::vector<std::vector<TileSpan>> tiles_;
};

uint32_t PixelAt(const Image& img, int x, int y) {
  uint32_t p;
  std::memcpy(&p, img.pixels.data() + y * img.bytes_per_row + x * 4, 4);
  return p;
}

// The BGRA value of an opaque 0xRRGGBB colour as it sits in memory, read as one word.
constexpr uint32_t Opaque(uint32_t rgb) { return 0xFF000000u | rgb; }

bool Contains(const Image& img, uint32_t pixel) {
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      if (PixelAt(img, x, y) == pixel) return true;
  return false;
}

base::Result<void> Await(std::function<void(Completion)> call) {
  std::promise<base::Result<void>> p;
  call([&](base::Result<void> r) { p.set_value(std::move(r)); });
  return p.get_future().get();
}

class X11DesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testsupport::XvfbAvailable()) return;
    x_ = testsupport::XvfbSession::Start();
    auto d = NewX11Desktop(x_->Display());
    ASSERT_TRUE(d) << d.error().Text();
    desktop_ = std::move(*d);
  }
  static void TearDownTestSuite() {
    desktop_.reset();
    x_.reset();
  }
  void SetUp() override {
    if (!x_) GTEST_SKIP() << "Xvfb or openbox is not installed";
  }

  static std::vector<Window> Windows() {
    std::promise<base::Result<ShareableContent>> p;
    desktop_->GetShareableContent(true, [&](auto r) { p.set_value(std::move(r)); });
    auto c = p.get_future().get();
    return c ? c->windows : std::vector<Window>{};
  }

  // Starts the probe and waits until the desktop lists its window.
  static ProbeWindow Probe(const std::string& title, uint32_t rgb, const std::string& geometry,
                           std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {PELKO_TEST_BIN_DIR "/pelko-x-probe",
                                     "--title",
                                     title,
                                     "--color",
                                     fmt(rgb),
                                     "--geometry",
                                     geometry};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ProbeWindow p{x_->Run(argv)};
    auto ready = p.process->ReadLine(10s);
    EXPECT_TRUE(ready && ready->starts_with("ready 0x"))
        << ready.value_or("(nothing)") << ", probe status "
        << p.process->Wait(0ms).value_or(testsupport::ExitStatus{}).code;
    if (ready) p.id = static_cast<uint32_t>(std::stoul(ready->substr(6), nullptr, 16));
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& w : Windows())
        if (w.id == p.id && w.frame.width > 0) {
          p.window = w;
          return p;
        }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "window " << title << " never listed";
    return p;
  }

  static std::string fmt(uint32_t rgb) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06x", rgb);
    return buf;
  }

  // A point inside the client area of a probe window (the frame has a title bar on top).
  static Point Inside(const Window& w) {
    return {std::floor(w.frame.x + w.frame.width / 2),
            std::floor(w.frame.y + w.frame.height * 0.7)};
  }

  // Starts a stream whose samples go into `sink`.
  static std::unique_ptr<Stream> StartStream(SampleSink& sink, ContentFilter filter,
                                             StreamConfiguration config,
                                             std::shared_ptr<DispatchQueue> queue) {
    auto s = desktop_->CreateStream(std::move(filter), config);
    EXPECT_TRUE(s->AddStreamOutput([&sink](const PixelBuffer& b) { sink.Add(b); }, queue));
    auto started = Await([&](Completion c) { s->StartCapture(std::move(c)); });
    EXPECT_TRUE(started) << started.error().Text();
    return s;
  }

  // Waits for the next line of `p` that starts with `prefix`.
  static std::optional<std::string> Expect(testsupport::Subprocess& p, const std::string& prefix) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = p.ReadLine(500ms);
      if (line && line->starts_with(prefix)) return line;
    }
    return std::nullopt;
  }

  static void Click(Point at) {
    desktop_->PostEvent(MouseEvent(EventType::kLeftMouseDown, at, MouseButton::kLeft));
    desktop_->PostEvent(MouseEvent(EventType::kLeftMouseUp, at, MouseButton::kLeft));
  }

  static inline std::unique_ptr<testsupport::XvfbSession> x_;
  static inline std::shared_ptr<Desktop> desktop_;
};

TEST_F(X11DesktopTest, DisplaysAndGrantsComeFromTheServer) {
  auto displays = desktop_->Displays();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].id, 1u);
  EXPECT_EQ(displays[0].bounds, (Rect{0, 0, 1280, 800}));
  EXPECT_EQ(displays[0].pixel_width, 1280);
  EXPECT_EQ(displays[0].scale, 1.0);
  EXPECT_GE(displays[0].refresh_rate_hz, 0);  // Xvfb's modes have no dot clock: 0
  EXPECT_TRUE(desktop_->PreflightScreenCaptureAccess());
  EXPECT_TRUE(desktop_->AccessibilityTrusted());
  EXPECT_EQ(desktop_->Name(), "x11");
}

TEST_F(X11DesktopTest, WindowsListWithTitleApplicationAndBundleId) {
  auto probe = Probe("Pelko 测试 window", 0x808080, "220x120+600+400", {"--class", "PelkoProbe"});
  const Window& w = probe.window;
  EXPECT_EQ(w.title, "Pelko 测试 window");
  EXPECT_TRUE(w.on_screen);
  ASSERT_TRUE(w.owner);
  EXPECT_EQ(w.owner->bundle_id, "PelkoProbe");
  EXPECT_EQ(w.owner->name, "pelko-x-probe");
  EXPECT_EQ(w.owner->pid, probe.process->Pid());
  // The frame holds the client area and the decorations around it.
  EXPECT_GE(w.frame.width, 220);
  EXPECT_GE(w.frame.height, 120);
  // The newest window is in front.
  EXPECT_EQ(Windows().front().id, probe.id);
}

TEST_F(X11DesktopTest, SampleHoldsAWindowOfKnownColourAtItsPlaceInOpaqueBGRA) {
  auto probe = Probe("colour", 0x33CC66, "200x150+100+120");
  SampleSink sink;
  auto queue = std::make_shared<DispatchQueue>("test.x11.samples");
  auto stream = StartStream(sink, {.display_id = 1},
                            {.minimum_frame_interval = 20ms, .shows_cursor = false}, queue);
  Point p = Inside(probe.window);
  auto img = sink.WaitFor(
      [&](const Image& i) { return PixelAt(i, int(p.x), int(p.y)) == Opaque(0x33CC66); }, 5s);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 1280);
  EXPECT_EQ(img->height, 800);
  EXPECT_EQ(img->bytes_per_row, 1280u * 4);
  // In memory: blue, green, red, alpha.
  const uint8_t* px = img->pixels.data() + int(p.y) * img->bytes_per_row + int(p.x) * 4;
  EXPECT_EQ(px[0], 0x66);
  EXPECT_EQ(px[1], 0xCC);
  EXPECT_EQ(px[2], 0x33);
  for (size_t i = 3; i < img->pixels.size(); i += 4) ASSERT_EQ(img->pixels[i], 0xFF) << i;
  // Outside the window's frame the colour is not there.
  EXPECT_NE(PixelAt(*img, int(probe.window.frame.x) - 5, int(p.y)), Opaque(0x33CC66));
  stream.reset();
}

TEST_F(X11DesktopTest, ExceptedWindowsNeverAppearAndUpdatesChangeTheFilter) {
  auto hidden = Probe("127.0.0.1:8090", 0xEE1122, "200x150+300+200");
  auto other = Probe("visible", 0x1122EE, "150x100+700+200");
  SampleSink sink;
  auto queue = std::make_shared<DispatchQueue>("test.x11.mask");
  auto stream = StartStream(sink, {.display_id = 1, .excepted_windows = {hidden.id}},
                            {.minimum_frame_interval = 10ms, .shows_cursor = false}, queue);
  // Move the excepted window while streaming: the mask follows it.
  auto mover = x_->Run({"xdotool", "windowmove", std::to_string(hidden.id), "400", "300"},
                       {.quietStderr = true});
  mover->Wait(5s);
  ASSERT_TRUE(sink.WaitFor([&](const Image& i) { return Contains(i, Opaque(0x1122EE)); }, 5s));
  std::this_thread::sleep_for(300ms);
  for (const auto& img : sink.All()) ASSERT_FALSE(Contains(img, Opaque(0xEE1122)));

  // Clearing the exception shows the window at once; excepting it again hides it.
  ASSERT_TRUE(
      Await([&](Completion c) { stream->UpdateContentFilter({.display_id = 1}, std::move(c)); }));
  ASSERT_TRUE(sink.WaitFor([&](const Image& i) { return Contains(i, Opaque(0xEE1122)); }, 5s));
  // Counted first: on a still screen the masked sample may be the only one, and it may
  // arrive before the completion.
  size_t after = sink.Count();
  ASSERT_TRUE(Await([&](Completion c) {
    stream->UpdateContentFilter({.display_id = 1, .excepted_windows = {hidden.id}}, std::move(c));
  }));
  auto masked =
      sink.WaitFor([&](const Image& i) { return !Contains(i, Opaque(0xEE1122)); }, 5s, after);
  EXPECT_TRUE(masked);
  stream.reset();
}

// A window stacked above an excepted one is drawn over it, so the mask covers only what
// shows of the excepted window: wherever the two overlap the upper window is seen, and
// the mask follows the stacking order and the windows' places as they change.
TEST_F(X11DesktopTest, WindowsAboveAnExceptedOneStayVisibleOverIt) {
  auto hidden = Probe("127.0.0.1:8090 under", 0xEE1122, "300x200+200+150");
  auto cover = Probe("above", 0x1122EE, "200x150+350+250");
  SampleSink sink;
  auto queue = std::make_shared<DispatchQueue>("test.x11.above");
  auto stream = StartStream(sink, {.display_id = 1, .excepted_windows = {hidden.id}},
                            {.minimum_frame_interval = 10ms, .shows_cursor = false}, queue);
  const Rect h = hidden.window.frame;
  auto at = [](const Image& i, Point p) { return PixelAt(i, int(p.x), int(p.y)); };
  auto overlap_of = [&](const Rect& c) {
    return Point{std::floor((std::max(h.x, c.x) + std::min(h.x + h.width, c.x + c.width)) / 2),
                 std::floor((std::max(h.y, c.y) + std::min(h.y + h.height, c.y + c.height)) / 2)};
  };
  const Point overlap = overlap_of(cover.window.frame);
  const Point bare{h.x + 20, h.y + h.height - 20};  // of the excepted window only
  ASSERT_LT(bare.x, cover.window.frame.x);
  auto seen = sink.WaitFor(
      [&](const Image& i) {
        return at(i, overlap) == Opaque(0x1122EE) && at(i, bare) == Opaque(0);
      },
      5s);
  ASSERT_TRUE(seen) << "the window above is not seen where it lies over the excepted one";

  // The excepted window comes to the front: now it hides the other, and the mask with it.
  size_t from = sink.Count();
  x_->Run({"xdotool", "windowactivate", "--sync", std::to_string(hidden.id)}, {.quietStderr = true})
      ->Wait(5s);
  EXPECT_TRUE(sink.WaitFor([&](const Image& i) { return at(i, overlap) == Opaque(0); }, 5s, from))
      << "the excepted window in front is not masked";

  // The other window comes back to the front and moves: the mask follows its new place.
  from = sink.Count();
  x_->Run({"xdotool", "windowactivate", "--sync", std::to_string(cover.id)}, {.quietStderr = true})
      ->Wait(5s);
  x_->Run({"xdotool", "windowmove", "--sync", std::to_string(cover.id), "120", "100"},
          {.quietStderr = true})
      ->Wait(5s);
  std::optional<Rect> moved;
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       !moved && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms))
    for (const auto& w : Windows())
      if (w.id == cover.id && w.frame != cover.window.frame) moved = w.frame;
  ASSERT_TRUE(moved) << "the window did not move";
  const Point now_over = overlap_of(*moved);
  ASSERT_FALSE(moved->Contains(overlap));
  EXPECT_TRUE(sink.WaitFor(
      [&](const Image& i) {
        return at(i, now_over) == Opaque(0x1122EE) && at(i, overlap) == Opaque(0);
      },
      5s, from))
      << "the mask did not follow the window above";
  for (const auto& img : sink.All()) ASSERT_FALSE(Contains(img, Opaque(0xEE1122)));
  stream.reset();
}

TEST_F(X11DesktopTest, CursorIsDrawnOnlyWhenAsked) {
  auto probe = Probe("cursor", 0x224466, "300x200+200+300");
  Point p = Inside(probe.window);
  desktop_->PostEvent(MouseEvent(EventType::kMouseMoved, p, MouseButton::kLeft));
  auto queue = std::make_shared<DispatchQueue>("test.x11.cursor");
  // Around the pointer: the window's own colour everywhere, or not.
  auto plain_around = [&](const Image& i) {
    for (int dy = -2; dy < 12; ++dy)
      for (int dx = -2; dx < 12; ++dx)
        if (PixelAt(i, int(p.x) + dx, int(p.y) + dy) != Opaque(0x224466)) return false;
    return true;
  };
  for (bool cursor : {true, false}) {
    SCOPED_TRACE(cursor ? "with cursor" : "without cursor");
    SampleSink sink;
    auto stream = StartStream(sink, {.display_id = 1},
                              {.minimum_frame_interval = 20ms, .shows_cursor = cursor}, queue);
    auto img = sink.WaitFor(
        [&](const Image& i) {
          return PixelAt(i, int(p.x) + 40, int(p.y) + 20) == Opaque(0x224466);
        },
        5s);
    ASSERT_TRUE(img);
    EXPECT_EQ(plain_around(*img), !cursor);
  }
}

// The drawn cursor follows the pointer with the shape it has there: the root's arrow, or
// the I-beam of an xterm (red on black, like the root's background, so that only the cursor
// differs).
TEST_F(X11DesktopTest, TheDrawnCursorFollowsThePointerWithItsShape) {
  auto term = x_->Run({"xterm", "-title", "cursor shape", "-bg", "black", "-fg", "black", "-ms",
                       "red", "-geometry", "40x10+600+400"},
                      {.quietStderr = true});
  std::optional<Rect> frame;
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       !frame && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms))
    for (const auto& w : Windows())
      if (w.title == "cursor shape") frame = w.frame;
  ASSERT_TRUE(frame) << "no xterm";
  const Point root{200, 200}, other{300, 300};
  const Point inside{frame->x + frame->width - 40, frame->y + frame->height - 30};
  desktop_->PostEvent(MouseEvent(EventType::kMouseMoved, root, MouseButton::kLeft));
  SampleSink sink;
  auto queue = std::make_shared<DispatchQueue>("test.x11.shape");
  auto stream = StartStream(sink, {.display_id = 1},
                            {.minimum_frame_interval = 10ms, .shows_cursor = true}, queue);
  // The 48×48 pixels around a point.
  auto patch = [](const Image& i, Point p) {
    std::vector<uint32_t> px;
    for (int dy = -24; dy < 24; ++dy)
      for (int dx = -24; dx < 24; ++dx) px.push_back(PixelAt(i, int(p.x) + dx, int(p.y) + dy));
    return px;
  };
  const std::vector<uint32_t> black(48 * 48, Opaque(0));
  auto first = sink.WaitFor([&](const Image& i) { return patch(i, root) != black; }, 5s);
  ASSERT_TRUE(first) << "no cursor drawn";
  ASSERT_EQ(patch(*first, other), black);
  const auto arrow = patch(*first, root);

  // Moves the pointer; the cursor as drawn at its new place once it has left the old one.
  auto move = [&](Point from, Point to) -> std::optional<std::vector<uint32_t>> {
    const size_t n = sink.Count();
    desktop_->PostEvent(MouseEvent(EventType::kMouseMoved, to, MouseButton::kLeft));
    auto img = sink.WaitFor([&](const Image& i) { return patch(i, from) == black; }, 5s, n);
    if (!img) return std::nullopt;
    return patch(*img, to);
  };
  auto beam = move(root, inside);
  ASSERT_TRUE(beam) << "the cursor stayed at its old place";
  EXPECT_NE(*beam, arrow) << "the arrow was drawn over the xterm";
  EXPECT_NE(*beam, black) << "no cursor drawn over the xterm";
  EXPECT_EQ(move(inside, other), arrow);
  stream.reset();
}

// The tiles under a rectangle, widened by `margin` tiles on each side.
std::set<Tile> TilesOf(const Rect& r, int margin = 0) {
  std::set<Tile> out;
  const int x0 = int(std::floor(r.x)) / kTileSize - margin;
  const int y0 = int(std::floor(r.y)) / kTileSize - margin;
  const int x1 = (int(std::ceil(r.x + r.width)) - 1) / kTileSize + margin;
  const int y1 = (int(std::ceil(r.y + r.height)) - 1) / kTileSize + margin;
  for (int ty = std::max(y0, 0); ty <= y1; ++ty)
    for (int tx = std::max(x0, 0); tx <= x1; ++tx) out.insert({ty, tx});
  return out;
}

// The changed tiles of the samples follow what changed: the drawn cursor and an excepted
// window's mask, where each was and where it is, and X's damage of a window that moved
// (its old place shows what lay beneath). Nothing far from them is marked: a mask or a
// cursor that stays where it is changes nothing.
TEST_F(X11DesktopTest, ChangedTilesFollowTheCursorTheMasksAndTheDamage) {
  auto hidden = Probe("127.0.0.1:8090 tiles", 0xEE1122, "100x80+200+200");
  const Point a{900, 600}, b{1000, 650};
  desktop_->PostEvent(MouseEvent(EventType::kMouseMoved, a, MouseButton::kLeft));
  SampleSink sink;
  auto queue = std::make_shared<DispatchQueue>("test.x11.tiles");
  auto stream = StartStream(sink, {.display_id = 1, .excepted_windows = {hidden.id}},
                            {.minimum_frame_interval = 10ms, .shows_cursor = true}, queue);
  ASSERT_TRUE(sink.WaitFor([](const Image&) { return true; }, 5s));
  std::this_thread::sleep_for(300ms);  // what the start changed has come through

  // Marked by the samples from `from` on, once `due` are among them (at most 5 s).
  auto marked = [&](size_t from, const std::set<Tile>& due) {
    std::optional<std::set<Tile>> tiles;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    do {
      tiles = sink.TilesSince(from);
      if (tiles && std::includes(tiles->begin(), tiles->end(), due.begin(), due.end())) break;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return tiles;
  };
  auto expect_within = [](const std::set<Tile>& tiles, const std::vector<std::set<Tile>>& areas) {
    for (const Tile& t : tiles)
      EXPECT_TRUE(std::any_of(areas.begin(), areas.end(), [&](auto& a) { return a.contains(t); }))
          << "tile row " << t.first << " column " << t.second << " was marked";
  };

  // The pointer moves: the cursor's tiles where it was and where it is now.
  size_t from = sink.Count();
  desktop_->PostEvent(MouseEvent(EventType::kMouseMoved, b, MouseButton::kLeft));
  const std::set<Tile> at_a = TilesOf({a.x, a.y, 1, 1}), at_b = TilesOf({b.x, b.y, 1, 1});
  std::set<Tile> both = at_a;
  both.insert(at_b.begin(), at_b.end());
  auto moved = marked(from, both);
  ASSERT_TRUE(moved) << "a sample said everything changed";
  ASSERT_TRUE(std::includes(moved->begin(), moved->end(), both.begin(), both.end()))
      << "the cursor's tiles were not marked";
  const std::set<Tile> near_a = TilesOf({a.x, a.y, 1, 1}, 2), near_b = TilesOf({b.x, b.y, 1, 1}, 2);
  expect_within(*moved, {near_a, near_b});

  // The excepted window moves: its mask leaves the old place and covers the new one.
  const Rect before = hidden.window.frame;
  from = sink.Count();
  x_->Run({"xdotool", "windowmove", std::to_string(hidden.id), "600", "400"}, {.quietStderr = true})
      ->Wait(5s);
  std::optional<Rect> after;
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       !after && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms))
    for (const auto& w : Windows())
      if (w.id == hidden.id && w.frame != before) after = w.frame;
  ASSERT_TRUE(after) << "the window did not move";
  std::set<Tile> places = TilesOf(before);
  const std::set<Tile> now = TilesOf(*after);
  places.insert(now.begin(), now.end());
  auto unmasked = marked(from, places);
  ASSERT_TRUE(unmasked) << "a sample said everything changed";
  ASSERT_TRUE(std::includes(unmasked->begin(), unmasked->end(), places.begin(), places.end()))
      << "the mask's tiles were not marked";
  expect_within(*unmasked, {TilesOf(before, 1), TilesOf(*after, 1), near_b});
  stream.reset();
}

// Each sample's buffer is held for the next three, so the stream writes into buffers whose
// pixels are several samples old and must bring every column changed since up to date,
// however narrow. Small windows open and close at several places (`show` opens one of a
// colour and geometry; dropping it closes it); once the screen is still, the last sample
// equals the screen pixel for pixel.
void ExpectReusedBuffersFollowTheScreen(
    Desktop& desktop, const std::string& display,
    const std::function<std::unique_ptr<testsupport::Subprocess>(uint32_t, const std::string&)>&
        show) {
  SampleSink sink;
  std::deque<std::shared_ptr<const void>> held;  // used on the queue's thread only
  auto queue = std::make_shared<DispatchQueue>("test.x11.reuse");
  auto stream = desktop.CreateStream({.display_id = 1},
                                     {.minimum_frame_interval = 5ms, .shows_cursor = false});
  ASSERT_TRUE(stream->AddStreamOutput(
      [&](const PixelBuffer& b) {
        sink.Add(b);
        held.push_back(b.owner);
        if (held.size() > 3) held.pop_front();
      },
      queue));
  ASSERT_TRUE(Await([&](Completion c) { stream->StartCapture(std::move(c)); }));
  std::unique_ptr<::Display, int (*)(::Display*)> dpy(XOpenDisplay(display.c_str()), XCloseDisplay);
  ASSERT_TRUE(dpy);
  ASSERT_TRUE(sink.WaitFor([](const Image&) { return true; }, testsupport::Scaled(5000ms)));
  // The last sample against the screen: wrong pixels, and the first of them.
  auto compare = [&](int& first_x, int& first_y) {
    auto sample = sink.Last();
    XImage* screen = XGetImage(dpy.get(), DefaultRootWindow(dpy.get()), 0, 0, sample->width,
                               sample->height, AllPlanes, ZPixmap);
    if (!screen) return -1;
    int wrong = 0;
    for (int y = 0; y < sample->height; ++y)
      for (int x = 0; x < sample->width; ++x) {
        uint32_t want;
        std::memcpy(&want, screen->data + y * screen->bytes_per_line + x * 4, 4);
        if (PixelAt(*sample, x, y) != (want | 0xFF000000u) && wrong++ == 0)
          first_x = x, first_y = y;
      }
    screen->f.destroy_image(screen);
    return wrong;
  };
  // A sample that is late comes in time; stale pixels on a still screen stay wrong for good.
  auto expect_screen = [&](const std::string& step) {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::Scaled(3000ms);
    int wrong = 0, first_x = -1, first_y = -1;
    while ((wrong = compare(first_x, first_y)) != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(100ms);
    EXPECT_EQ(wrong, 0) << step << ": first wrong pixel at " << first_x << "," << first_y;
  };
  const std::vector<std::pair<uint32_t, std::string>> steps = {
      {0xAA2211, "60x40+100+100"},  {0x11AA22, "50x50+700+90"},  {0x2211AA, "90x30+300+500"},
      {0xAAAA11, "40x70+1000+300"}, {0x11AAAA, "70x60+150+600"}, {0xAA11AA, "30x30+600+400"}};
  std::deque<std::unique_ptr<testsupport::Subprocess>> shown;
  for (size_t i = 0; i < steps.size(); ++i) {
    shown.push_back(show(steps[i].first, steps[i].second));
    if (i % 2 == 1) shown.pop_front();  // an older one closes: its place changes again
    expect_screen("step " + std::to_string(i));
  }
  stream.reset();
}

TEST_F(X11DesktopTest, SamplesInReusedBuffersEqualTheScreenAfterSmallChanges) {
  int n = 0;
  ExpectReusedBuffersFollowTheScreen(*desktop_, x_->Display(), [&](uint32_t rgb, auto& geometry) {
    return Probe("reuse " + std::to_string(n++), rgb, geometry).process;
  });
}

// Runs of rows become few bands: close ones are joined (the server writes the rows between
// faster than another round trip), and never more than kMaxBands.
TEST(FrameGrabberTest, BandsJoinCloseRunsAndStayFew) {
  using x11::FrameGrabber;
  using Rows = std::vector<RowSpan>;
  const size_t stride = 1920 * 4;  // 512 KB: 68 rows
  struct Case {
    const char* name;
    Rows runs, bands;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"one", {{5, 9}}, {{5, 9}}},
      {"empty runs are dropped", {{5, 5}, {7, 6}}, {}},
      {"close ones join", {{0, 10}, {70, 80}}, {{0, 80}}},
      {"far ones stay apart", {{0, 10}, {100, 110}}, {{0, 10}, {100, 110}}},
      {"at most four, the closest joined first",
       {{0, 1}, {100, 101}, {300, 301}, {500, 501}, {1000, 1001}, {1075, 1080}},
       {{0, 101}, {300, 301}, {500, 501}, {1000, 1080}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FrameGrabber::Bands(c.runs, stride), c.bands);
  }
}

// An X server without MIT-SHM: the pixels come through XGetImage and one copy, the same
// samples, and one line says so.
TEST(X11DesktopWithoutShmTest, SamplesComeThroughXGetImage) {
  if (!testsupport::XvfbAvailable()) GTEST_SKIP() << "Xvfb or openbox is not installed";
  auto x = testsupport::XvfbSession::Start({.window_manager = false, .shm = false});
  base::LogCapture log;
  auto d = NewX11Desktop(x->Display());
  ASSERT_TRUE(d) << d.error().Text();
  auto probe = x->Run(
      {PELKO_TEST_BIN_DIR "/pelko-x-probe", "--color", "33cc66", "--geometry", "200x150+100+120"});
  ASSERT_TRUE(probe->ReadLine(10s));
  SampleSink sink;
  auto queue = std::make_shared<DispatchQueue>("test.x11.noshm");
  auto stream = (*d)->CreateStream({.display_id = 1},
                                   {.minimum_frame_interval = 20ms, .shows_cursor = false});
  ASSERT_TRUE(stream->AddStreamOutput([&](const PixelBuffer& b) { sink.Add(b); }, queue));
  ASSERT_TRUE(Await([&](Completion c) { stream->StartCapture(std::move(c)); }));
  auto img =
      sink.WaitFor([&](const Image& i) { return PixelAt(i, 200, 200) == Opaque(0x33CC66); }, 5s);
  ASSERT_TRUE(img);
  EXPECT_NE(PixelAt(*img, 99, 200), Opaque(0x33CC66));
  for (size_t i = 3; i < img->pixels.size(); i += 4) ASSERT_EQ(img->pixels[i], 0xFF) << i;
  EXPECT_TRUE(log.Contains("[Desktop] MIT-SHM is not available: capturing with XGetImage"));
  stream.reset();
}

// The same on servers that lack what the fastest road needs: MIT-SHM (XGetImage and one
// copy), or RENDER (XShmGetImage into the buffers, alpha set on our side, narrow bands
// through the scratch segment).
TEST(X11DesktopOnOtherServersTest, SamplesInReusedBuffersEqualTheScreenAfterSmallChanges) {
  if (!testsupport::XvfbAvailable()) GTEST_SKIP() << "Xvfb or openbox is not installed";
  const std::pair<const char*, testsupport::XvfbSession::Options> servers[] = {
      {"without MIT-SHM", {.window_manager = false, .shm = false}},
      {"without RENDER", {.window_manager = false, .render = false}},
  };
  for (const auto& [name, options] : servers) {
    SCOPED_TRACE(name);
    auto x = testsupport::XvfbSession::Start(options);
    auto d = NewX11Desktop(x->Display());
    ASSERT_TRUE(d) << d.error().Text();
    ExpectReusedBuffersFollowTheScreen(**d, x->Display(), [&](uint32_t rgb, auto& geometry) {
      char colour[8];
      std::snprintf(colour, sizeof colour, "%06x", rgb);
      auto p =
          x->Run({PELKO_TEST_BIN_DIR "/pelko-x-probe", "--color", colour, "--geometry", geometry});
      EXPECT_TRUE(p->ReadLine(10s));
      return p;
    });
  }
}

// The grabber writes what the screen shows, opaque, into at least the columns asked for,
// whichever road the server allows: RENDER into shared pixmaps where it has both, else
// XShmGetImage.
TEST(FrameGrabberTest, GrabsWriteTheScreenOpaqueIntoTheAskedColumns) {
  if (!testsupport::XvfbAvailable()) GTEST_SKIP() << "Xvfb or openbox is not installed";
  const std::tuple<const char*, testsupport::XvfbSession::Options, bool> servers[] = {
      {"RENDER and MIT-SHM", {.width = 640, .height = 480, .window_manager = false}, true},
      {"without RENDER",
       {.width = 640, .height = 480, .window_manager = false, .render = false},
       false},
  };
  for (const auto& [name, options, rendered] : servers) {
    SCOPED_TRACE(name);
    auto x = testsupport::XvfbSession::Start(options);
    auto probe = x->Run(
        {PELKO_TEST_BIN_DIR "/pelko-x-probe", "--color", "33cc66", "--geometry", "100x80+50+60"});
    ASSERT_TRUE(probe->ReadLine(10s));
    std::unique_ptr<::Display, int (*)(::Display*)> dpy(XOpenDisplay(x->Display().c_str()),
                                                        XCloseDisplay);
    ASSERT_TRUE(dpy);
    const int w = options.width, h = options.height;
    auto grabber = x11::FrameGrabber::New(dpy.get(), w, h);
    ASSERT_TRUE(grabber) << grabber.error().Text();
    EXPECT_EQ((*grabber)->Rendered(), rendered);
    auto pool = SamplePool::New((*grabber)->Allocator());
    auto buffer = pool->Take((*grabber)->Stride() * static_cast<size_t>(h));
    ASSERT_TRUE(buffer);
    XImage* screen =
        XGetImage(dpy.get(), DefaultRootWindow(dpy.get()), 0, 0, w, h, AllPlanes, ZPixmap);
    ASSERT_TRUE(screen);
    auto at = [&](const uint8_t* px, size_t stride, int col, int row) {
      uint32_t v;
      std::memcpy(&v, px + static_cast<size_t>(row) * stride + static_cast<size_t>(col) * 4, 4);
      return v;
    };
    // Pixels of the buffer that differ from the screen in [x0, x1) × [y0, y1).
    auto wrong = [&](int x0, int x1, int y0, int y1) {
      int n = 0;
      for (int row = y0; row < y1; ++row)
        for (int col = x0; col < x1; ++col)
          n += at(buffer->data(), (*grabber)->Stride(), col, row) !=
               (at(reinterpret_cast<const uint8_t*>(screen->data),
                   static_cast<size_t>(screen->bytes_per_line), col, row) |
                0xFF000000u);
      return n;
    };
    std::memset(buffer->data(), 0, buffer->size());  // transparent black: nothing is opaque
    const RowSpan all[] = {{0, h}};
    ASSERT_TRUE((*grabber)->Grab(DefaultRootWindow(dpy.get()), 0, 0, *buffer, all));
    EXPECT_EQ(wrong(0, w, 0, h), 0);
    // Rows across the window's top edge, a narrow column span (under an eighth of the width)
    // and a wide one, both cutting through the window.
    for (const x11::FrameGrabber::ColumnSpan cols :
         {x11::FrameGrabber::ColumnSpan{40, 100}, x11::FrameGrabber::ColumnSpan{0, 400}}) {
      SCOPED_TRACE(std::to_string(cols.begin) + "-" + std::to_string(cols.end));
      std::memset(buffer->data(), 0, buffer->size());
      const RowSpan band[] = {{50, 90}};
      ASSERT_TRUE((*grabber)->Grab(DefaultRootWindow(dpy.get()), 0, 0, *buffer, band,
                                   [&](RowSpan) { return cols; }));
      EXPECT_EQ(wrong(cols.begin, cols.end, 50, 90), 0);
    }
    screen->f.destroy_image(screen);
  }
}

TEST_F(X11DesktopTest, AStillScreenYieldsFewSamples) {
  auto probe = Probe("still", 0x445566, "100x100+900+500");
  std::this_thread::sleep_for(200ms);  // let the window manager settle
  SampleSink sink;
  auto queue = std::make_shared<DispatchQueue>("test.x11.still");
  auto stream = StartStream(sink, {.display_id = 1},
                            {.minimum_frame_interval = 5ms, .shows_cursor = false}, queue);
  // The first sample comes at once; after it, a still screen stays quiet, where
  // a changing one would give about 100 samples in 500 ms at 5 ms.
  ASSERT_TRUE(sink.WaitFor([](const Image&) { return true; }, 5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(sink.Count(), 5u);
  size_t before = sink.Count();
  auto changed = Probe("change", 0x998877, "100x100+100+500");
  EXPECT_TRUE(
      sink.WaitFor([&](const Image& i) { return Contains(i, Opaque(0x998877)); }, 5s, before));
}

TEST_F(X11DesktopTest, XTestMovesThePointerAndClicksAndScrollsLandOnAWindow) {
  auto probe = Probe("clicks", 0x336699, "300x200+400+250");
  Point p = Inside(probe.window);
  desktop_->PostEvent(MouseEvent(EventType::kMouseMoved, {123, 456}, MouseButton::kLeft));
  EXPECT_EQ(desktop_->PointerLocation(), (Point{123, 456}));

  // A click carries its place: the pointer goes there first.
  Click(p);
  auto press = Expect(*probe.process, "button press");
  ASSERT_TRUE(press);
  EXPECT_EQ(*press, "button press 1 " + std::to_string(int(p.x)) + " " + std::to_string(int(p.y)));
  EXPECT_TRUE(Expect(*probe.process, "button release 1"));
  EXPECT_EQ(desktop_->PointerLocation(), p);

  desktop_->PostEvent(MouseEvent(EventType::kRightMouseDown, p, MouseButton::kRight));
  desktop_->PostEvent(MouseEvent(EventType::kRightMouseUp, p, MouseButton::kRight));
  EXPECT_TRUE(Expect(*probe.process, "button press 3"));

  // 90 pixels down is three wheel clicks (40 pixels each, rounded up); 3 pixels left one.
  desktop_->PostEvent(ScrollWheelEvent(ScrollUnit::kPixel, 2, -90, 3));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Expect(*probe.process, "button press 5"));
  EXPECT_TRUE(Expect(*probe.process, "button press 6"));
}

TEST_F(X11DesktopTest, KeysCombinationsAndTypedTextReachARealClient) {
  auto probe = Probe("keys", 0x663399, "300x200+300+300");
  Click(Inside(probe.window));  // the keyboard focus
  ASSERT_TRUE(Expect(*probe.process, "button release"));

  // KeyA (0) and Return (36).
  for (uint16_t key : {0, 36}) {
    desktop_->PostEvent(KeyboardEvent(key, true));
    desktop_->PostEvent(KeyboardEvent(key, false));
  }
  auto a = Expect(*probe.process, "key press");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "key press keysym=0x61 state=0x0 text=a");
  EXPECT_TRUE(Expect(*probe.process, "key press keysym=0xff0d"));

  // Command+S: the S arrives with Control held, as Linux applications bind their saves.
  desktop_->PostEvent(KeyboardEvent(55, true));
  desktop_->PostEvent(KeyboardEvent(1, true));
  desktop_->PostEvent(KeyboardEvent(1, false));
  desktop_->PostEvent(KeyboardEvent(55, false));
  auto s = Expect(*probe.process, "key press keysym=0x73");
  ASSERT_TRUE(s);
  EXPECT_NE(s->find("state=0x4 "), std::string::npos) << *s;

  // Typed text, one character an event as the event routines send it.
  const std::u16string text = u"aB é中\U0001F600";
  std::vector<std::u16string> chars = {u"a", u"B", u" ", u"é", u"中", u"\U0001F600"};
  for (const auto& c : chars) {
    Event down = KeyboardEvent(0, true);
    down.unicode = c;
    desktop_->PostEvent(down);
    desktop_->PostEvent(KeyboardEvent(0, false));
  }
  std::string received;
  for (size_t i = 0; i < chars.size(); ++i) {
    auto line = Expect(*probe.process, "key press");
    ASSERT_TRUE(line) << "after " << received;
    std::string typed = line->substr(line->find("text=") + 5);
    if (typed.empty()) --i;  // a modifier, Shift for the capital
    received += typed;
  }
  EXPECT_EQ(received, "aB é中\U0001F600");
}

TEST_F(X11DesktopTest, WindowListImageShowsTheRectangle) {
  auto probe = Probe("image", 0x55AA11, "200x150+150+500");
  Point p = Inside(probe.window);
  auto img = desktop_->WindowListImage({p.x - 10, p.y - 10, 20, 20});
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ(img->width, 20);
  EXPECT_EQ(img->height, 20);
  EXPECT_EQ(PixelAt(*img, 10, 10), Opaque(0x55AA11));
  EXPECT_FALSE(desktop_->WindowListImage({-100, -100, 50, 50}));
}

// Fake xdg-open and xmessage on PATH write their arguments to a file.
TEST_F(X11DesktopTest, OpenURLStartsXdgOpenAndTheDialogWaitsForXmessage) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("pelko-fakes-" + std::to_string(getpid()));
  fs::create_directories(dir);
  for (const char* name : {"xdg-open", "xmessage"}) {
    std::ofstream(dir / name) << "#!/bin/sh\nsleep 0.5\nprintf '%s\\n' \"$@\" > \"" << dir.string()
                              << "/" << name << ".args\"\n";
    fs::permissions(dir / name, fs::perms::owner_all);
  }
  std::string old_path = std::getenv("PATH");
  setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  auto read = [&](const char* name) {
    std::ifstream in(dir / (std::string(name) + ".args"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  // The URL goes as one argument, whatever it holds; an opener that ends well is no error.
  const std::string url = "http://localhost:8090/?a=1;b=$(touch x)";
  ASSERT_TRUE(desktop_->OpenURL(url));
  for (int i = 0; i < 150 && read("xdg-open").empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(read("xdg-open"), url + "\n");

  auto started = std::chrono::steady_clock::now();
  desktop_->ShowDialog({"权限申请", "Pelko 需要屏幕录制权限才能运行。", "好的"});
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);  // it waited for the dismissal
  EXPECT_EQ(read("xmessage"),
            "-title\n权限申请\n-center\n-buttons\n好的:0\n-default\n好的\nPelko "
            "需要屏幕录制权限才能运行。\n");

  // Without xmessage the text goes to standard error and nothing waits.
  setenv("PATH", "/nonexistent", 1);
  testing::internal::CaptureStderr();
  desktop_->ShowDialog({"title", "message", "OK"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "title\nmessage\n");
  EXPECT_FALSE(desktop_->OpenURL("http://localhost:8090"));
  setenv("PATH", old_path.c_str(), 1);
  fs::remove_all(dir);
}

// Each open is left to itself: no thread of ours waits for the opener, and what it starts
// (the browser) lives on after the opener has gone.
TEST_F(X11DesktopTest, OpenURLLeavesTheOpenerAndWhatItStartsAlone) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("pelko-opener-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path pids = dir / "browser.pids";
  std::ofstream(dir / "xdg-open") << "#!/bin/sh\nsleep 30 &\necho $! >> \"" << pids.string()
                                  << "\"\nsleep 1\n";
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  std::string old_path = std::getenv("PATH");
  setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  auto threads = [] {
    return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
  };

  const auto before = threads();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(desktop_->OpenURL("http://localhost:8090"));
  EXPECT_LE(threads(), before);
  setenv("PATH", old_path.c_str(), 1);

  std::vector<pid_t> browsers;
  for (int i = 0; i < 250 && browsers.size() < 10; ++i) {
    std::this_thread::sleep_for(20ms);
    browsers.clear();
    std::ifstream in(pids);
    for (pid_t pid; in >> pid;) browsers.push_back(pid);
  }
  ASSERT_EQ(browsers.size(), 10u);
  std::this_thread::sleep_for(1500ms);  // the openers have ended by now
  for (pid_t pid : browsers) {
    EXPECT_EQ(kill(pid, 0), 0) << pid;  // still running
    kill(pid, SIGKILL);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace desktop
