#include "capture/capturer_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "test_capturer.h"

namespace capture {
namespace {

using namespace std::chrono_literals;
using testing::Counters;
using testing::TestCapturer;
using testing::TestOptions;

constexpr auto kPatience = 10s;  // generous: these waits end as soon as the event happens

// Frame numbers of whatever `queue` holds now, oldest first.
std::vector<uint64_t> Drain(FrameQueue& queue) {
  std::vector<uint64_t> numbers;
  while (auto f = queue.TryReceive()) numbers.push_back((*f)->FrameNo);
  return numbers;
}

std::vector<uint64_t> Range(uint64_t first, uint64_t last) {
  std::vector<uint64_t> numbers;
  for (uint64_t n = first; n <= last; ++n) numbers.push_back(n);
  return numbers;
}

// Waits for a frame numbered above `after`, consuming the queue.
FramePtr ReceiveAfter(FrameQueue& queue, uint64_t after) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (auto f = queue.ReceiveUntil(deadline)) {
    if ((*f)->FrameNo > after) return *f;
  }
  return nullptr;
}

TEST(CapturerBaseTest, NewestFrameSlotAndOwnQueue) {
  TestCapturer capturer;
  EXPECT_EQ(capturer.LatestFrame(), nullptr);

  for (uint64_t n = 1; n <= 6; ++n) capturer.Push(n);
  ASSERT_NE(capturer.LatestFrame(), nullptr);
  EXPECT_EQ(capturer.LatestFrame()->FrameNo, 6u);
  // Nobody asked for the own queue yet, so it holds no frames (nor their pixels).
  auto own = capturer.FrameChan();
  EXPECT_EQ(own, capturer.FrameChan());
  EXPECT_EQ(Drain(*own), std::vector<uint64_t>{});
  // Once asked for and never read, it keeps the first four frames after that.
  for (uint64_t n = 7; n <= 12; ++n) capturer.Push(n);
  EXPECT_EQ(Drain(*own), Range(7, 10));
}

TEST(CapturerBaseTest, StartChecksTheRate) {
  struct Case {
    int fps;
    const char* error;  // null: succeeds
  };
  for (const Case& c :
       {Case{0, "FPS must be between 1 and 30, got 0"},
        Case{31, "FPS must be between 1 and 30, got 31"},
        Case{-3, "FPS must be between 1 and 30, got -3"}, Case{1, nullptr}, Case{30, nullptr}}) {
    SCOPED_TRACE(c.fps);
    TestCapturer capturer;
    auto started = capturer.Start(c.fps);
    if (c.error) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().Text(), c.error);
      EXPECT_FALSE(capturer.IsRunning());
      EXPECT_EQ(capturer.FPS(), 0);
      EXPECT_EQ(capturer.counters().liveLoops.load(), 0);
    } else {
      ASSERT_TRUE(started) << started.error().Text();
      EXPECT_TRUE(capturer.IsRunning());
      EXPECT_EQ(capturer.FPS(), c.fps);
    }
  }
}

TEST(CapturerBaseTest, SecondStartFailsAndChangesNothing) {
  TestCapturer capturer;
  ASSERT_TRUE(capturer.Start(10));
  auto again = capturer.Start(20);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "capturer is already running");
  EXPECT_TRUE(capturer.IsRunning());
  EXPECT_EQ(capturer.FPS(), 10);
}

TEST(CapturerBaseTest, StopOnANeverStartedCapturerIsHarmless) {
  TestCapturer capturer;
  capturer.Push(1);
  EXPECT_TRUE(capturer.Stop());
  EXPECT_FALSE(capturer.IsRunning());
  EXPECT_EQ(capturer.counters().stopSteps.load(), 0);
  EXPECT_EQ(capturer.LatestFrame()->FrameNo, 1u);
  EXPECT_TRUE(capturer.Start(5));
}

TEST(CapturerBaseTest, FailedBackendStartLeavesItStoppedAndStartable) {
  TestCapturer capturer;
  capturer.FailStartWith(base::Error("ScreenCaptureKit stream start failed (code -3)"));
  auto started = capturer.Start(12);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), "ScreenCaptureKit stream start failed (code -3)");
  EXPECT_FALSE(capturer.IsRunning());
  EXPECT_EQ(capturer.FPS(), 12);
  EXPECT_EQ(capturer.counters().liveLoops.load(), 0);
  EXPECT_TRUE(capturer.Stop());
  EXPECT_EQ(capturer.counters().stopSteps.load(), 0);

  capturer.FailStartWith(std::nullopt);
  EXPECT_TRUE(capturer.Start(12));
  EXPECT_TRUE(capturer.IsRunning());
}

TEST(CapturerBaseTest, StopEndsAndJoinsTheLoopsAndKeepsSubscriptions) {
  TestCapturer capturer(TestOptions{.produce = true});
  auto queue = capturer.Subscribe();  // before Start: frames arrive once capture begins
  ASSERT_TRUE(capturer.Start(30));
  ASSERT_NE(ReceiveAfter(*queue, 0), nullptr);

  ASSERT_TRUE(capturer.Stop());
  EXPECT_FALSE(capturer.IsRunning());
  EXPECT_EQ(capturer.counters().liveLoops.load(), 0);
  EXPECT_EQ(capturer.counters().stopSteps.load(), 1);
  EXPECT_FALSE(queue->Closed());
  EXPECT_NE(capturer.LatestFrame(), nullptr);

  EXPECT_TRUE(capturer.Stop());
  EXPECT_EQ(capturer.counters().stopSteps.load(), 1);
}

TEST(CapturerBaseTest, StartAfterStopCapturesAgain) {
  TestCapturer capturer(TestOptions{.produce = true});
  auto queue = capturer.Subscribe();
  ASSERT_TRUE(capturer.Start(30));
  ASSERT_NE(ReceiveAfter(*queue, 0), nullptr);
  ASSERT_TRUE(capturer.Stop());
  uint64_t last = capturer.LatestFrame()->FrameNo;
  Drain(*queue);

  ASSERT_TRUE(capturer.Start(30));
  EXPECT_TRUE(capturer.IsRunning());
  auto next = ReceiveAfter(*queue, last);
  ASSERT_NE(next, nullptr) << "no frame after the restart";
  EXPECT_GT(capturer.LatestFrame()->FrameNo, last);
  ASSERT_TRUE(capturer.Stop());
  EXPECT_EQ(capturer.counters().liveLoops.load(), 0);
}

TEST(CapturerBaseTest, StopDoesNotJoinUnderTheStartStopLock) {
  // The second loop takes the start/stop lock after the stop signal; joining it while
  // holding that lock would never return.
  TestCapturer capturer(TestOptions{.lockOnStop = true});
  ASSERT_TRUE(capturer.Start(30));
  std::promise<void> stopped;
  auto done = stopped.get_future();
  std::thread([&capturer, &stopped] {
    (void)capturer.Stop();
    stopped.set_value();
  }).detach();
  if (done.wait_for(kPatience) != std::future_status::ready) {
    std::fprintf(stderr, "Stop deadlocked\n");
    std::abort();
  }
  EXPECT_EQ(capturer.counters().liveLoops.load(), 0);
}

TEST(CapturerBaseTest, DestructorStopsAndJoins) {
  auto counters = std::make_shared<Counters>();
  {
    TestCapturer capturer(TestOptions{.produce = true, .lockOnStop = true}, counters);
    ASSERT_TRUE(capturer.Start(30));
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (counters->liveLoops < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(counters->liveLoops.load(), 2);
  }
  EXPECT_EQ(counters->liveLoops.load(), 0);
  EXPECT_EQ(counters->stopSteps.load(), 1);
}

TEST(CapturerBaseTest, NeverReadingSubscriberKeepsTheFirstFourFrames) {
  TestCapturer capturer;
  capturer.Push(1);  // before the subscription: not delivered
  auto queue = capturer.Subscribe();
  for (uint64_t n = 2; n <= 12; ++n) capturer.Push(n);
  EXPECT_EQ(Drain(*queue), Range(2, 5));

  // Once it has read, it receives again.
  capturer.Push(13);
  capturer.Push(14);
  EXPECT_EQ(Drain(*queue), Range(13, 14));
  EXPECT_EQ(capturer.LatestFrame()->FrameNo, 14u);
}

TEST(CapturerBaseTest, SlowSubscriberNeverHoldsBackAFastOne) {
  TestCapturer capturer;
  auto slow = capturer.Subscribe();  // first in the list, and never reads
  auto fast = capturer.Subscribe();
  auto late = capturer.Subscribe();
  for (uint64_t n = 1; n <= 100; ++n) {
    capturer.Push(n);  // returns at once however full the slow queue is
    auto f = fast->TryReceive();
    ASSERT_TRUE(f) << "frame " << n << " missing";
    EXPECT_EQ((*f)->FrameNo, n);
    // Reading now and then, it finds the four oldest frames since its last read.
    if (n % 10 == 0) {
      EXPECT_EQ(Drain(*late), Range(n - 9, n - 6));
    }
  }
  EXPECT_EQ(Drain(*slow), Range(1, 4));
  // Every subscriber shares the one published record.
  capturer.Push(101);
  EXPECT_EQ(fast->TryReceive().value(), capturer.LatestFrame());
  EXPECT_EQ(late->TryReceive().value(), capturer.LatestFrame());
}

TEST(CapturerBaseTest, UnsubscribeDrainsThenEndsAndIsHarmlessTwice) {
  TestCapturer capturer;
  auto leaving = capturer.Subscribe();
  auto staying = capturer.Subscribe();
  for (uint64_t n = 1; n <= 3; ++n) capturer.Push(n);

  capturer.Unsubscribe(leaving);
  capturer.Push(4);
  std::vector<uint64_t> got;
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (auto f = leaving->ReceiveUntil(deadline)) got.push_back((*f)->FrameNo);
  EXPECT_TRUE(leaving->Closed()) << "the receive loop ended by timeout, not by closing";
  EXPECT_EQ(got, Range(1, 3));

  auto stranger = std::make_shared<FrameQueue>(4);
  capturer.Unsubscribe(leaving);
  capturer.Unsubscribe(stranger);
  capturer.Unsubscribe(nullptr);
  EXPECT_FALSE(stranger->Closed());
  EXPECT_FALSE(staying->Closed());
  EXPECT_EQ(Drain(*staying), Range(1, 4));
  capturer.Push(5);
  EXPECT_EQ(Drain(*staying), Range(5, 5));
}

// A backend whose one capture waits for the test, as a capture of a large screen on a
// loaded core takes seconds; its stop waits for it no longer than its bound.
class SlowCapturer final : public CapturerBase {
 public:
  SlowCapturer() : CapturerBase(CaptureConfig{}) { boundStopWait(20ms); }
  ~SlowCapturer() override {
    (void)Stop();
    joinLoops();
  }
  capture::DisplayInfo DisplayInfo() const override { return {}; }
  base::Result<void> ExcludeApp(std::string_view) override { return base::Ok(); }
  std::optional<std::vector<uint32_t>> GetExcludedWindows() const override { return {}; }
  base::Result<std::vector<WindowInfo>> ListWindows() override { return std::vector<WindowInfo>{}; }
  base::Result<void> SetExcludedWindows(std::span<const uint32_t>) override { return base::Ok(); }

  std::promise<void> inCapture;
  std::promise<void> finish;
  std::atomic<bool> firstEnded = false;

 private:
  std::vector<CaptureLoop> captureLoops() override {
    return {[this](const base::StopSignal& stop) {
      if (runs_++ == 0) {
        inCapture.set_value();
        finish.get_future().wait();
        firstEnded = true;
      } else {
        stop.Wait();
      }
    }};
  }
  int runs_ = 0;  // only loops touch it, one run after another
};

// Stop returns while a capture is still in progress; the loop is joined before the next
// run starts.
TEST(CapturerBaseTest, ABoundedStopDoesNotWaitForACaptureInProgress) {
  SlowCapturer c;
  ASSERT_TRUE(c.Start(5));
  ASSERT_EQ(c.inCapture.get_future().wait_for(kPatience), std::future_status::ready);
  ASSERT_TRUE(c.Stop());  // returns although the capture goes on
  EXPECT_FALSE(c.IsRunning());
  EXPECT_FALSE(c.firstEnded);
  c.finish.set_value();
  ASSERT_TRUE(c.Start(5));  // joins the loop of the run before
  EXPECT_TRUE(c.firstEnded);
  ASSERT_TRUE(c.Stop());
}

}  // namespace
}  // namespace capture
