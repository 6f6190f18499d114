#include "desktop/sample_hand_off.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>

namespace desktop {
namespace {

using namespace std::chrono_literals;

// Returns once every block queued on `queue` before it has gone.
void Drain(DispatchQueue& queue) {
  std::promise<void> gone;
  queue.Async([&] { gone.set_value(); });
  ASSERT_EQ(gone.get_future().wait_for(10s), std::future_status::ready);
}

// Dropped samples never reach their handler and give their places in the queue back; the
// handler already running goes on, and samples handed over later are delivered.
TEST(SampleHandOffTest, DroppedSamplesNeverReachTheirHandlerAndFreeTheirPlaces) {
  constexpr int32_t kWidth = 8, kHeight = 4;
  constexpr size_t kSize = kWidth * 4 * kHeight;
  SampleHandOff hand_off(3);
  DispatchQueue queue("test.hand-off");
  std::promise<void> entered;
  std::latch release(1);
  std::atomic<int> handled{0};
  auto deliver = [&](uint8_t fill) {
    auto buffer = hand_off.Take(kSize);
    if (!buffer) return false;
    std::fill(buffer->data(), buffer->data() + kSize, fill);
    hand_off.Deliver(
        [&, fill](const PixelBuffer& b) {
          EXPECT_EQ(b.base_address[0], fill);
          if (fill == 1) {
            entered.set_value();
            release.wait();
          }
          ++handled;
        },
        queue, std::move(buffer), kWidth, kHeight,
        DamageGrid::Changes{.all = true, .rows = {}, .tiles = {}}, nullptr);
    return true;
  };
  ASSERT_TRUE(deliver(1));
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(deliver(2));
  ASSERT_TRUE(deliver(3));
  EXPECT_FALSE(hand_off.Take(kSize)) << "three samples wait: the queue is full";

  hand_off.DropQueued();
  release.count_down();
  Drain(queue);
  EXPECT_EQ(handled, 1) << "only the handler that had begun ran";

  // Their places are free again, and what comes now is delivered.
  for (uint8_t fill = 4; fill < 7; ++fill) ASSERT_TRUE(deliver(fill)) << int(fill);
  Drain(queue);
  EXPECT_EQ(handled, 4);
}

}  // namespace
}  // namespace desktop
