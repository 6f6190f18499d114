/*
 * Checks the exact event and pause sequences DarwinInputController produces, using a headless
 * desktop installed as the process desktop so every posted event can be read back. The fixture
 * gives the controller a sleeper that records each pause with the number of events already posted
 * instead of sleeping, and a scripted random source; Timeline merges events and pauses into one
 * list of strings that tests compare whole. Cancellation is driven by cancelAt: the recorded pause
 * with that number cancels the cancel context. Two tests use the controller from
 * NewInputController with real sleeps, to check that pauses last at least their length and end
 * with their context.
 */
#include "input/darwin_input_controller.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "desktop/headless/headless_desktop.h"

namespace input {
namespace {

using namespace std::chrono_literals;
using desktop::EventType;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Event kinds without a name print as their number, so an unexpected kind still reads clearly in a
// failed comparison.
std::string TypeName(EventType t) {
  switch (t) {
    case EventType::kLeftMouseDown:
      return "LeftMouseDown";
    case EventType::kLeftMouseUp:
      return "LeftMouseUp";
    case EventType::kRightMouseDown:
      return "RightMouseDown";
    case EventType::kRightMouseUp:
      return "RightMouseUp";
    case EventType::kMouseMoved:
      return "MouseMoved";
    case EventType::kLeftMouseDragged:
      return "LeftMouseDragged";
    case EventType::kOtherMouseDown:
      return "OtherMouseDown";
    case EventType::kOtherMouseUp:
      return "OtherMouseUp";
    case EventType::kKeyDown:
      return "KeyDown";
    case EventType::kKeyUp:
      return "KeyUp";
    case EventType::kScrollWheel:
      return "ScrollWheel";
    default:
      return fmt::format("type{}", static_cast<uint32_t>(t));
  }
}

// One line an event, with the fields that matter for its kind.
std::string Describe(const desktop::Event& e) {
  // Key events show the code and each UTF-16 unit, scroll events the place, unit and wheels, and
  // all others the place and button number, e.g. "LeftMouseDown 5,6 b0 cs1".
  std::string s = TypeName(e.type);
  switch (e.type) {
    case EventType::kKeyDown:
    case EventType::kKeyUp:
      s += fmt::format(" {}", e.key_code);
      // One entry per UTF-16 unit, so a character above U+FFFF shows as its two surrogates.
      for (char16_t unit : e.unicode) s += fmt::format(" U+{:04X}", static_cast<unsigned>(unit));
      break;
    case EventType::kScrollWheel:
      s += fmt::format(" {},{} {} wheels={} w1={} w2={}", e.location.x, e.location.y,
                       e.scroll_unit == desktop::ScrollUnit::kPixel ? "pixel" : "line",
                       e.wheel_count, e.wheel1, e.wheel2);
      break;
    default:
      s += fmt::format(" {},{} b{}", e.location.x, e.location.y, static_cast<int>(e.button));
      // Click state appears only when non-zero, which leaves single clicks bare and marks the two
      // halves of a double click cs1 and cs2.
      if (e.click_state != 0) s += fmt::format(" cs{}", e.click_state);
      break;
  }
  return s;
}

// Hands out the numbers a test gives it, in order, and remembers every range asked for.
class ScriptedRandom final : public RandomSource {
 public:
  std::deque<double> doubles;
  std::deque<int> ints;
  // Every bound passed to NextInt, recorded even when the script has run out.
  std::vector<int> int_ranges;

  double NextDouble() override {
    // Drawing past the script fails the test but returns a middle value, so the run can finish and
    // show the rest of its output.
    if (doubles.empty()) {
      ADD_FAILURE() << "more random numbers drawn than scripted";
      return 0.5;
    }
    double d = doubles.front();
    doubles.pop_front();
    return d;
  }
  int NextInt(int n) override {
    int_ranges.push_back(n);
    if (ints.empty()) {
      ADD_FAILURE() << "more random integers drawn than scripted";
      return 0;
    }
    int i = ints.front();
    ints.pop_front();
    return i;
  }
};

// A headless desktop as the process desktop and a controller whose pauses are recorded
// instead of slept, so that the record of events and pauses is exact.
class InputControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop::HeadlessConfig config;
    // A display over the whole 32-bit range: every place is passed on as it is.
    constexpr double kMin = std::numeric_limits<int32_t>::min();
    config.displays = {desktop::Display{.id = 1,
                                        .bounds = {kMin, kMin, -2 * kMin, -2 * kMin},
                                        .pixel_width = 64,
                                        .pixel_height = 64}};
    // Smooth-move tests that say "from (100, 100)" start here.
    config.pointer = {100, 100};
    desktop_ = desktop::HeadlessDesktop::New(config);
    // Install returns the desktop it replaces; TearDown puts it back so later tests see the
    // process desktop as before.
    previous_ = desktop::Install(desktop_);
  }
  void TearDown() override { desktop::Install(previous_); }

  // Posted events and pauses in the order they happened.
  std::vector<std::string> Timeline() const {
    std::vector<std::string> out;
    auto events = desktop_->Events();
    size_t next_pause = 0;
    // Runs to events.size() inclusive so pauses recorded after the last event are still printed; a
    // pause recorded when i events had been posted is printed just before event i.
    for (size_t i = 0; i <= events.size(); ++i) {
      for (; next_pause < pauses_.size() && pauses_[next_pause].after_events == i; ++next_pause)
        out.push_back(fmt::format("sleep {}ms", pauses_[next_pause].duration.count()));
      if (i < events.size()) out.push_back(Describe(events[i].event));
    }
    return out;
  }
  // Only the moves, as "x,y".
  std::vector<std::string> Moves() const {
    std::vector<std::string> out;
    for (const auto& r : desktop_->Events()) {
      // Callers use this only where every recorded event should be a move; anything else fails
      // here.
      EXPECT_EQ(r.event.type, EventType::kMouseMoved);
      out.push_back(fmt::format("{},{}", r.event.location.x, r.event.location.y));
    }
    return out;
  }
  // The random script, cancelAt and cancel are left as they are; tests reset those themselves
  // where needed.
  void Reset() {
    desktop_->ClearEvents();
    pauses_.clear();
  }

  struct Pause {
    // Number of events posted when the pause began.
    size_t after_events;
    std::chrono::milliseconds duration;
  };
  std::shared_ptr<desktop::HeadlessDesktop> desktop_;
  std::shared_ptr<desktop::Desktop> previous_;
  std::vector<Pause> pauses_;
  ScriptedRandom random_;
  const base::Context ctx_;  // never ends
  // Ends `cancel` when the pause numbered `cancelAt` (from 1) begins; 0: never.
  base::Context cancel = base::Context::Background().WithCancel();
  std::size_t cancelAt = 0;
  // Declared after every member its sleeper and random source use, so, with members built in
  // declaration order, those are ready when it is built.
  DarwinInputController controller_{[this](const base::Context&, std::chrono::milliseconds d) {
                                      // The event count is taken when the pause is noted, so the
                                      // pause sits after the events posted so far.
                                      pauses_.push_back({desktop_->Events().size(), d});
                                      // The size is at least 1 after the push, so cancelAt 0 never
                                      // matches.
                                      if (pauses_.size() == cancelAt) cancel.Cancel();
                                    },
                                    random_};
};

TEST_F(InputControllerTest, ClickPressesTheButtonAtThePlaceWithoutAMove) {
  struct Case {
    int button;
    std::vector<std::string> want;
  };
  // Left, right and other show as b0, b1 and b2, with 50 ms between press and release and no move
  // first.
  const Case cases[] = {
      {MouseLeft, {"LeftMouseDown 30,-40 b0", "sleep 50ms", "LeftMouseUp 30,-40 b0"}},
      {MouseRight, {"RightMouseDown 30,-40 b1", "sleep 50ms", "RightMouseUp 30,-40 b1"}},
      {MouseMiddle, {"OtherMouseDown 30,-40 b2", "sleep 50ms", "OtherMouseUp 30,-40 b2"}},
      // Anything else is the left button.
      {5, {"LeftMouseDown 30,-40 b0", "sleep 50ms", "LeftMouseUp 30,-40 b0"}},
      {-1, {"LeftMouseDown 30,-40 b0", "sleep 50ms", "LeftMouseUp 30,-40 b0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    Reset();
    ASSERT_TRUE(controller_.Click(30, -40, static_cast<MouseButton>(c.button)));
    EXPECT_EQ(Timeline(), c.want);
  }
}

TEST_F(InputControllerTest, DoubleClickDragAndMoveSequences) {
  // A double click is two presses with click states 1 and 2 and a 50 ms pause only between them; a
  // drag posts one dragged event at the end, not intermediate points.
  ASSERT_TRUE(controller_.DoubleClick(5, 6));
  EXPECT_THAT(Timeline(),
              ElementsAre("LeftMouseDown 5,6 b0 cs1", "LeftMouseUp 5,6 b0 cs1", "sleep 50ms",
                          "LeftMouseDown 5,6 b0 cs2", "LeftMouseUp 5,6 b0 cs2"));
  Reset();
  ASSERT_TRUE(controller_.Drag(ctx_, 10, 20, 300, 400));
  EXPECT_THAT(Timeline(),
              ElementsAre("LeftMouseDown 10,20 b0", "sleep 100ms", "LeftMouseDragged 300,400 b0",
                          "sleep 50ms", "LeftMouseUp 300,400 b0"));
  Reset();
  // 99999 reaches the desktop unchanged because the test display spans the whole int32 range.
  ASSERT_TRUE(controller_.MoveTo(-7, 99999));
  EXPECT_THAT(Timeline(), ElementsAre("MouseMoved -7,99999 b0"));
}

TEST_F(InputControllerTest, ScrollMovesThenSendsOnePixelWheelEvent) {
  // The pointer moves to the place first and waits 10 ms before the single wheel event.
  ASSERT_TRUE(controller_.Scroll(200, 300, 0, -3));
  EXPECT_THAT(Timeline(), ElementsAre("MouseMoved 200,300 b0", "sleep 10ms",
                                      "ScrollWheel 200,300 pixel wheels=2 w1=-3 w2=0"));
  Reset();
  // Vertical to wheel 1, horizontal to wheel 2.
  ASSERT_TRUE(controller_.Scroll(1, 2, 7, 12));
  EXPECT_THAT(Timeline(), ElementsAre("MouseMoved 1,2 b0", "sleep 10ms",
                                      "ScrollWheel 1,2 pixel wheels=2 w1=12 w2=7"));
}

TEST_F(InputControllerTest, KeysPassAnyCodeThrough) {
  ASSERT_TRUE(controller_.KeyDown(KeyCommand));
  ASSERT_TRUE(controller_.KeyUp(KeyCommand));
  // KeyDown and KeyUp post one event each with no pause; KeyPress waits 30 ms between its two, and
  // 0xFFFF passes through as 65535.
  ASSERT_TRUE(controller_.KeyPress(static_cast<Key>(0xFFFF)));
  EXPECT_THAT(Timeline(),
              ElementsAre("KeyDown 59", "KeyUp 59", "KeyDown 65535", "sleep 30ms", "KeyUp 65535"));
}

TEST_F(InputControllerTest, HotkeyPressesInOrderAndReleasesInReverse) {
  // A pause follows every event but the last, and releases run in reverse order of presses.
  ASSERT_TRUE(controller_.Hotkey(ctx_, {KeyCommand, KeyShift, KeyZ}));
  EXPECT_THAT(Timeline(), ElementsAre("KeyDown 59", "sleep 30ms", "KeyDown 56", "sleep 30ms",
                                      "KeyDown 6", "sleep 30ms", "KeyUp 6", "sleep 30ms",
                                      "KeyUp 56", "sleep 30ms", "KeyUp 59"));
  Reset();
  ASSERT_TRUE(controller_.Hotkey(ctx_, {KeyReturn}));
  EXPECT_THAT(Timeline(), ElementsAre("KeyDown 36", "sleep 30ms", "KeyUp 36"));
  Reset();
  auto none = controller_.Hotkey(ctx_, {});
  ASSERT_FALSE(none);
  // An empty list is an error that posts nothing.
  EXPECT_EQ(none.error().Text(), "no keys specified");
  EXPECT_THAT(Timeline(), ElementsAre());
}

TEST_F(InputControllerTest, TypeSendsEachCharacterThenPausesFortyToNinetyNineMs) {
  // Each character draws one integer below 60 and pauses 40 ms plus that many: 0 gives 40 ms, 59
  // gives 99 ms.
  random_.ints = {0, 59};
  ASSERT_TRUE(controller_.Type(ctx_, "aé"));
  EXPECT_THAT(Timeline(), ElementsAre("KeyDown 0 U+0061", "KeyUp 0", "sleep 40ms",
                                      "KeyDown 0 U+00E9", "KeyUp 0", "sleep 99ms"));
  EXPECT_THAT(random_.int_ranges, ElementsAre(60, 60));

  // Above U+FFFF: both surrogates in one key-down event.
  Reset();
  // A draw of 10 gives the single character a 50 ms pause.
  random_.ints = {10};
  ASSERT_TRUE(controller_.Type(ctx_, "\U0001F600"));
  EXPECT_THAT(Timeline(), ElementsAre("KeyDown 0 U+D83D U+DE00", "KeyUp 0", "sleep 50ms"));

  Reset();
  // Empty text posts nothing and draws nothing; an extra draw would fail in ScriptedRandom.
  ASSERT_TRUE(controller_.Type(ctx_, ""));
  EXPECT_THAT(Timeline(), ElementsAre());
}

TEST_F(InputControllerTest, TypeReplacesEachInvalidByteWithOneReplacementCharacter) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::u16string> want;
  };
  // Each invalid byte becomes its own U+FFFD with one key-down, key-up and pause, e.g. E4 B8
  // before "c" gives two replacements then "c"; overlong forms, surrogates and values above
  // U+10FFFF are rejected byte by byte, while a NUL byte is typed as U+0000.
  const Case cases[] = {
      {"lone byte",
       "a\xFF"
       "b",
       {u"a", u"\uFFFD", u"b"}},
      {"truncated",
       "\xE4\xB8"
       "c",
       {u"\uFFFD", u"\uFFFD", u"c"}},
      {"stray continuation", "\x80", {u"\uFFFD"}},
      {"overlong", "\xC0\xAF", {u"\uFFFD", u"\uFFFD"}},
      {"surrogate", "\xED\xA0\x80", {u"\uFFFD", u"\uFFFD", u"\uFFFD"}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {u"\uFFFD", u"\uFFFD", u"\uFFFD", u"\uFFFD"}},
      {"valid", "世\xF0\x9F\x98\x80✓", {u"世", u"\U0001F600", u"✓"}},
      {"NUL", std::string("\0", 1), {std::u16string(1, u'\0')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // One scripted draw per expected character, since each typed character draws once.
    random_.ints.assign(c.want.size(), 0);
    ASSERT_TRUE(controller_.Type(ctx_, c.text));
    std::vector<std::u16string> typed;
    for (const auto& r : desktop_->Events()) {
      if (r.event.type == EventType::kKeyDown)
        typed.push_back(r.event.unicode);
      else
        EXPECT_TRUE(r.event.unicode.empty());
    }
    EXPECT_EQ(typed, c.want);
    EXPECT_EQ(pauses_.size(), c.want.size());
  }
}

TEST_F(InputControllerTest, GetMousePositionCutsTowardZero) {
  // (12.9, -3.7) reads back as (12, -3): truncation, where flooring would give -4.
  desktop_->PostEvent(
      desktop::MouseEvent(EventType::kMouseMoved, {12.9, -3.7}, desktop::MouseButton::kLeft));
  auto p = controller_.GetMousePosition();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (MousePosition{12, -3}));
}

// Points worked out by hand from the curve for these four draws.
TEST_F(InputControllerTest, MoveToSmoothFollowsTheEasedCurveOfItsFourDraws) {
  // All four doubles go into this one move (checked below); 100 ms at 16 ms per step gives 6
  // steps, each followed by a pause, then a final move to the target.
  random_.doubles = {0.1, 0.9, 0.35, 0.6};
  ASSERT_TRUE(controller_.MoveToSmooth(ctx_, 260, 40, 100));  // from (100, 100)
  EXPECT_THAT(Timeline(), ElementsAre("MouseMoved 108,97 b0", "sleep 16ms", "MouseMoved 134,85 b0",
                                      "sleep 16ms", "MouseMoved 173,67 b0", "sleep 16ms",
                                      "MouseMoved 216,50 b0", "sleep 16ms", "MouseMoved 248,42 b0",
                                      "sleep 16ms", "MouseMoved 260,40 b0", "sleep 16ms",
                                      "MouseMoved 260,40 b0"));
  EXPECT_TRUE(random_.doubles.empty());

  // Halfway along a symmetric path the point is exactly (-2.5, 2.5): halves go away
  // from zero.
  desktop_->PostEvent(
      desktop::MouseEvent(EventType::kMouseMoved, {0, 0}, desktop::MouseButton::kLeft));
  Reset();
  random_.doubles = {0.5, 0.5, 0.5, 0.5};
  // 96 ms gives 6 steps from (0, 0); the third is the halfway point, printed as -3,3.
  ASSERT_TRUE(controller_.MoveToSmooth(ctx_, -5, 5, 96));
  EXPECT_THAT(Moves(), ElementsAre("0,0", "-1,1", "-3,3", "-4,4", "-5,5", "-5,5", "-5,5"));
}

TEST_F(InputControllerTest, MoveToSmoothStepsAndPauses) {
  struct Case {
    int duration_ms;
    size_t steps;
    int pause_ms;  // 0: none
  };
  // The rows fit steps = max(5, duration / 16) and pause = duration / steps for positive
  // durations: 79 gives 5 steps of 15 ms, 1000 gives 62 of 16 ms; zero or negative durations give
  // 5 steps and no pauses.
  const Case cases[] = {{0, 5, 0}, {-50, 5, 0}, {79, 5, 15}, {100, 6, 16}, {1000, 62, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration_ms);
    Reset();
    random_.doubles = {0.2, 0.4, 0.6, 0.8};
    ASSERT_TRUE(controller_.MoveToSmooth(ctx_, 500, 300, c.duration_ms));
    auto events = desktop_->Events();
    // Each step posts one move, and one more move follows the last step.
    ASSERT_EQ(events.size(), c.steps + 1);
    EXPECT_EQ(events.back().event.location, (desktop::Point{500, 300}));
    // The last step itself already lands on the target.
    EXPECT_EQ(events[c.steps - 1].event.location, (desktop::Point{500, 300}));
    if (c.pause_ms == 0) {
      EXPECT_TRUE(pauses_.empty());
    } else {
      ASSERT_EQ(pauses_.size(), c.steps);
      for (size_t i = 0; i < c.steps; ++i) {
        // Each pause follows its own step's move.
        EXPECT_EQ(pauses_[i].after_events, i + 1);
        EXPECT_EQ(pauses_[i].duration, std::chrono::milliseconds(c.pause_ms));
      }
    }
  }
}

TEST_F(InputControllerTest, MoveToSmoothStaysOnTheAxisOfAStraightMove) {
  // Draws at both ends of the range and a mix of them, to push the curve's control points as far
  // as they go.
  const std::deque<double> extremes[] = {
      {0, 0, 0, 0}, {0.999, 0.999, 0.999, 0.999}, {0, 0.999, 0.999, 0}};
  for (const auto& draws : extremes) {
    // Along x: y never changes, x never leaves the span.
    Reset();
    random_.doubles = draws;
    ASSERT_TRUE(controller_.MoveToSmooth(ctx_, 400, 100, 160));  // from (100, 100)
    for (const auto& r : desktop_->Events()) {
      EXPECT_EQ(r.event.location.y, 100);
      EXPECT_GE(r.event.location.x, 100);
      EXPECT_LE(r.event.location.x, 400);
    }
    // Along y, back up.
    Reset();
    random_.doubles = draws;
    // Starts from (400, 100), where the previous move ended; with zero duration there are no
    // pauses.
    ASSERT_TRUE(controller_.MoveToSmooth(ctx_, 400, 20, 0));
    for (const auto& r : desktop_->Events()) EXPECT_EQ(r.event.location.x, 400);
    // To where the pointer already is: every move lands there.
    Reset();
    random_.doubles = draws;
    ASSERT_TRUE(controller_.MoveToSmooth(ctx_, 400, 20, 0));
    // Five steps plus the final move, all at the target.
    EXPECT_THAT(Moves(), ElementsAreArray(std::vector<std::string>(6, "400,20")));
    // Puts the pointer back at (100, 100) for the next set of draws.
    desktop_->PostEvent(
        desktop::MouseEvent(EventType::kMouseMoved, {100, 100}, desktop::MouseButton::kLeft));
  }
}

// The curve may overshoot the target a little; near the edge of the 32-bit range the
// points stay at the edge instead of wrapping around to the other side.
TEST_F(InputControllerTest, MoveToSmoothNearTheEdgeOfTheRangeDoesNotWrap) {
  constexpr int kMax = std::numeric_limits<int32_t>::max();
  // With a last draw near 1 the curve bends past the int32 maximum.
  random_.doubles = {0.5, 0.5, 0.5, 0.999};                     // P2 lies beyond the target
  ASSERT_TRUE(controller_.MoveToSmooth(ctx_, 100, kMax, 160));  // from (100, 100)
  auto events = desktop_->Events();
  // 160 ms gives 10 steps of 16 ms plus the final move.
  ASSERT_EQ(events.size(), 11u);
  for (const auto& r : events) {
    EXPECT_EQ(r.event.location.x, 100);
    EXPECT_GE(r.event.location.y, 100);
    EXPECT_LE(r.event.location.y, kMax);
  }
  // The last step lands exactly on the maximum.
  EXPECT_EQ(events[9].event.location.y, kMax);
}

// With the real sleeper every pause lasts at least its stated length.
TEST_F(InputControllerTest, RealPausesLastAtLeastTheirLength) {
  // The real controller posts to the headless desktop installed in SetUp, as the events read back
  // show, but sleeps for real.
  auto real = NewInputController();
  struct Case {
    const char* name;
    std::function<base::Result<void>()> run;
    std::vector<std::chrono::milliseconds> gaps;  // before each event after the first
    std::chrono::milliseconds total;              // the whole call
  };
  // Totals exceed the summed gaps when a pause follows the last event: typing "ab" pauses at least
  // 40 ms after each character, so 80 ms in all though only one 40 ms gap lies between events; 0
  // ms gaps are events posted with no pause between them.
  const Case cases[] = {
      {"click", [&] { return real->Click(1, 1, MouseLeft); }, {50ms}, 50ms},
      {"double click", [&] { return real->DoubleClick(1, 1); }, {0ms, 50ms, 0ms}, 50ms},
      {"drag", [&] { return real->Drag(ctx_, 1, 1, 9, 9); }, {100ms, 50ms}, 150ms},
      {"scroll", [&] { return real->Scroll(1, 1, 0, 5); }, {10ms}, 10ms},
      {"key press", [&] { return real->KeyPress(KeyA); }, {30ms}, 30ms},
      {"hotkey",
       [&] {
         return real->Hotkey(ctx_, {KeyControl, KeyC});
       },
       {30ms, 30ms, 30ms},
       90ms},
      {"type", [&] { return real->Type(ctx_, "ab"); }, {0ms, 40ms, 0ms}, 80ms},
      {"smooth move",
       [&] { return real->MoveToSmooth(ctx_, 50, 50, 80); },
       {16ms, 16ms, 16ms, 16ms, 16ms},
       80ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop_->ClearEvents();
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.run());
    auto elapsed = std::chrono::steady_clock::now() - start;
    auto events = desktop_->Events();
    ASSERT_EQ(events.size(), c.gaps.size() + 1);
    for (size_t i = 0; i < c.gaps.size(); ++i)
      EXPECT_GE(events[i + 1].time - events[i].time, c.gaps[i]) << "before event " << i + 1;
    EXPECT_GE(elapsed, c.total);
  }
}

// A context that ends stops a long operation at its next safe point: nothing more is
// posted, no key or button stays down, and the error is the context's.
TEST_F(InputControllerTest, AnEndedContextStopsTheLongOperations) {
  random_.doubles = {0.5, 0.5, 0.5, 0.5};
  // The recording sleeper still returns normally; the controller sees the ended context after the
  // pause and stops before its next step.
  cancelAt = 3;
  auto moved = controller_.MoveToSmooth(cancel, 260, 100, 160);  // 10 steps of 16 ms
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Text(), "context canceled");
  EXPECT_EQ(Moves().size(), 3u);  // the third pause ended it: no further step, no final move

  Reset();
  // A canceled context stays canceled, so each run needs a new one.
  cancel = base::Context::Background().WithCancel();
  // Two characters are typed before the second pause cancels, each drawing one integer.
  random_.ints = {0, 0};
  cancelAt = 2;
  auto typed = controller_.Type(cancel, "abcd");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().Text(), "context canceled");
  EXPECT_THAT(Timeline(), ElementsAre("KeyDown 0 U+0061", "KeyUp 0", "sleep 40ms",
                                      "KeyDown 0 U+0062", "KeyUp 0", "sleep 40ms"));

  // Ended before it begins: nothing at all.
  Reset();
  // cancel is still ended from the typing above.
  EXPECT_FALSE(controller_.Type(cancel, "x"));
  EXPECT_FALSE(controller_.MoveToSmooth(cancel, 1, 1, 100));
  EXPECT_FALSE(controller_.Drag(cancel, 1, 1, 2, 2));
  EXPECT_FALSE(controller_.Hotkey(cancel, {KeyCommand, KeyC}));
  EXPECT_THAT(Timeline(), ::testing::IsEmpty());
  // Typing nothing is nothing to stop.
  EXPECT_TRUE(controller_.Type(cancel, ""));
}

TEST_F(InputControllerTest, AnEndedHotkeyReleasesWhatIsDown) {
  cancelAt = 2;  // during the pause after Shift went down
  auto r = controller_.Hotkey(cancel, {KeyCommand, KeyShift, KeyZ});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context canceled");
  // Z is never pressed; Shift and Command come up in reverse order with no pause between them.
  EXPECT_THAT(Timeline(), ElementsAre("KeyDown 59", "sleep 30ms", "KeyDown 56", "sleep 30ms",
                                      "KeyUp 56", "KeyUp 59"));

  // During the releases: the rest come up at once.
  Reset();
  cancel = base::Context::Background().WithCancel();
  cancelAt = 4;  // the first pause after the last key's press
  // Counting the timeline, the fourth pause follows Z's release, so Shift and Command then come up
  // with no pause between them.
  r = controller_.Hotkey(cancel, {KeyCommand, KeyShift, KeyZ});
  ASSERT_FALSE(r);
  EXPECT_THAT(Timeline(),
              ElementsAre("KeyDown 59", "sleep 30ms", "KeyDown 56", "sleep 30ms", "KeyDown 6",
                          "sleep 30ms", "KeyUp 6", "sleep 30ms", "KeyUp 56", "KeyUp 59"));
}

TEST_F(InputControllerTest, AnEndedDragLetsTheButtonUp) {
  cancelAt = 1;  // before the drag: the button comes up where it went down
  ASSERT_FALSE(controller_.Drag(cancel, 10, 20, 300, 400));
  EXPECT_THAT(Timeline(),
              ElementsAre("LeftMouseDown 10,20 b0", "sleep 100ms", "LeftMouseUp 10,20 b0"));

  Reset();
  cancel = base::Context::Background().WithCancel();
  cancelAt = 2;  // after the drag: up at its end
  ASSERT_FALSE(controller_.Drag(cancel, 10, 20, 300, 400));
  // The events match an uncanceled drag, yet the call still reports the ended context.
  EXPECT_THAT(Timeline(),
              ElementsAre("LeftMouseDown 10,20 b0", "sleep 100ms", "LeftMouseDragged 300,400 b0",
                          "sleep 50ms", "LeftMouseUp 300,400 b0"));
}

// With the real sleeper an ended context cuts the pause it is in.
TEST_F(InputControllerTest, RealPausesEndWithTheirContext) {
  auto real = NewInputController();
  // A 60 s move under a 100 ms timeout: returning within 1 s with the deadline error shows the
  // real sleeper wakes when its context ends instead of sleeping out its pause.
  auto ctx = base::Context::Background().WithTimeout(100ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = real->MoveToSmooth(ctx, 500, 500, 60000);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context deadline exceeded");
  EXPECT_LT(elapsed, 1s);
}

}  // namespace
}  // namespace input
