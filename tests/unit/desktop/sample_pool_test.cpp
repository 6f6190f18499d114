#include "desktop/sample_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <vector>

namespace desktop {
namespace {

// Memory that counts the buffers alive, as the shared-memory segments of a stream are.
struct Counted : SampleMemory {
  explicit Counted(size_t size, std::shared_ptr<std::atomic<int>> live)
      : bytes(size), live(std::move(live)) {
    ++*this->live;
  }
  ~Counted() override { --*live; }
  uint8_t* Data() override { return bytes.data(); }
  size_t Size() const override { return bytes.size(); }
  std::vector<uint8_t> bytes;
  std::shared_ptr<std::atomic<int>> live;
};

std::shared_ptr<SamplePool> CountingPool(std::shared_ptr<std::atomic<int>> live) {
  return SamplePool::New([live](size_t size) -> std::shared_ptr<SampleMemory> {
    return std::make_shared<Counted>(size, live);
  });
}

// Holders let go of buffers in bursts (a queue drained at once, frames dropped together):
// the pool must not free what the next frames need again, or every burst allocates
// fresh memory whose pages are faulted in anew.
TEST(SamplePoolTest, BuffersLetGoInBurstsAreReusedNotAllocatedAgain) {
  struct Case {
    int held;  // buffers held at once before the burst
    int cycles;
  };
  for (const Case c : {Case{2, 200}, Case{3, 200}, Case{5, 200}}) {
    SCOPED_TRACE(c.held);
    auto live = std::make_shared<std::atomic<int>>(0);
    auto pool = CountingPool(live);
    for (int i = 0; i < c.cycles; ++i) {
      std::vector<std::shared_ptr<SampleBuffer>> held;
      for (int k = 0; k < c.held; ++k) held.push_back(pool->Take(4096));
      ASSERT_TRUE(held.back());
    }  // all let go at once
    EXPECT_EQ(pool->Allocated(), static_cast<size_t>(c.held));
  }
}

// Spares stay while bursts come back within the pool's memory of them, however many frames
// pass in between; once a peak has passed (a slow moment of the machine) its memory goes
// back, down to what the stream holds now; a new picture size frees the old buffers at once.
TEST(SamplePoolTest, SparesFollowThePeaksOfTheLastWindows) {
  struct Case {
    const char* what;
    int burst;      // buffers held at once in each burst
    size_t steady;  // takes between bursts, one held while the next is made
    int bursts;
    size_t allocated;    // at the end
    int liveAfterQuiet;  // once a long steady run has followed
  };
  constexpr size_t w = SamplePool::kPeakWindow;
  const Case cases[] = {
      {"bursts often", 6, w / 3, 20, 6, 2},
      {"a burst a window", 7, w - 7, 8, 7, 2},
      {"a big burst once", 20, 10, 1, 20, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto live = std::make_shared<std::atomic<int>>(0);
    auto pool = CountingPool(live);
    std::shared_ptr<SampleBuffer> last;
    for (int b = 0; b < c.bursts; ++b) {
      {
        std::vector<std::shared_ptr<SampleBuffer>> held;
        for (int k = 0; k < c.burst; ++k) held.push_back(pool->Take(4096));
      }
      for (size_t i = 0; i < c.steady; ++i) last = pool->Take(4096);
      last.reset();
    }
    EXPECT_EQ(pool->Allocated(), c.allocated);
    for (size_t i = 0; i < 3 * w; ++i) last = pool->Take(4096);
    EXPECT_EQ(live->load(), c.liveAfterQuiet);
    last = pool->Take(8192);
    EXPECT_EQ(live->load(), 1);
  }
}

// A buffer held far longer than the others (the last keyframe's pixels) is never handed out
// while it is held, however many frames pass and peaks expire: the pool makes one more
// buffer for it and keeps it, and gives it up once the holder lets go and the peak passes.
TEST(SamplePoolTest, ABufferHeldLongIsNeverHandedOutAgain) {
  auto live = std::make_shared<std::atomic<int>>(0);
  auto pool = CountingPool(live);
  constexpr size_t w = SamplePool::kPeakWindow;
  std::shared_ptr<SampleBuffer> last = pool->Take(4096);
  std::shared_ptr<SampleBuffer> keyframe = last;  // the extractor keeps this one
  for (size_t i = 0; i < 4 * w; ++i) {
    last = pool->Take(4096);  // the stream: one held while the next is made
    ASSERT_NE(last->memory, keyframe->memory) << "take " << i;
    if (i % 200 == 199) keyframe = last;  // a new keyframe now and then
  }
  EXPECT_EQ(pool->Allocated(), 3u);  // the stream's two and the keyframe's
  keyframe.reset();
  for (size_t i = 0; i < 3 * w; ++i) last = pool->Take(4096);
  EXPECT_EQ(live->load(), 2);
}

}  // namespace
}  // namespace desktop
