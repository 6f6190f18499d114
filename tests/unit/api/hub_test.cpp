/*
 * Checks that the hub gives each registered client its own subscription to the capturer, and that
 * unregistering closes a subscription whether or not the hub knows it. Also checks that
 * ReceiveNewest drains a queue down to its newest frame. The hub's log lines carry the running
 * client count.
 */
#include "api/hub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "base/log.h"
#include "test_capturer.h"

namespace api {
namespace {

using namespace std::chrono_literals;

TEST(HubTest, EachClientHasItsOwnEntryAndSubscription) {
  auto capturer = std::make_shared<capture::testing::TestCapturer>();
  auto hub = NewHub(capturer);
  base::LogCapture log;

  // Two clients of one origin are two entries.
  auto a = hub->Register("http://localhost:8090");
  // Registration is not keyed by origin: the same origin twice makes two clients, logged with
  // totals 1 and then 2.
  auto b = hub->Register("http://localhost:8090");
  EXPECT_EQ(hub->ClientCount(), 2u);
  EXPECT_TRUE(log.Contains("[Hub] Client registered: http://localhost:8090 (total: 1)"));
  EXPECT_TRUE(log.Contains("[Hub] Client registered: http://localhost:8090 (total: 2)"));

  // A single pushed frame reaches both subscriptions.
  capturer->Push(5);
  ASSERT_TRUE(a->ReceiveFor(1s));
  ASSERT_TRUE(b->ReceiveFor(1s));

  hub->Unregister(a);
  EXPECT_EQ(hub->ClientCount(), 1u);
  EXPECT_TRUE(log.Contains("[Hub] Client unregistered: http://localhost:8090 (total: 1)"));
  EXPECT_TRUE(a->Closed()) << "the subscription outlived its client";
  capturer->Push(6);
  auto frame = b->ReceiveFor(1s);
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)->FrameNo, 6u);

  // Forgetting a client twice logs once.
  log.Clear();
  // Unregistering again does nothing: there is no log line and the count stays at 1.
  hub->Unregister(a);
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(hub->ClientCount(), 1u);
}

TEST(HubTest, UnregisteringAQueueItDoesNotKnowStillEndsTheSubscription) {
  auto capturer = std::make_shared<capture::testing::TestCapturer>();
  auto hub = NewHub(capturer);
  // Subscribed on the capturer directly, so the hub never registered it.
  auto stranger = capturer->Subscribe();
  base::LogCapture log;
  hub->Unregister(stranger);
  EXPECT_TRUE(stranger->Closed());
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(hub->ClientCount(), 0u);
}

// A client that fell behind takes the newest frame queued; the older ones are let go.
TEST(HubTest, AClientBehindTakesTheNewestFrameAndLetsTheOlderGo) {
  capture::FrameQueue queue(4);
  // Only weak pointers are kept here, so once a frame leaves the queue nothing else keeps it
  // alive.
  std::vector<std::weak_ptr<const capture::Frame>> queued;
  for (uint64_t n = 1; n <= 4; ++n) {
    auto frame = std::make_shared<capture::Frame>();
    frame->FrameNo = n;
    queued.push_back(frame);
    // Four sends fill the queue of capacity 4; each frame is moved in, so the queue holds the only
    // strong reference.
    ASSERT_TRUE(queue.TrySend(std::move(frame)));
  }
  auto newest = ReceiveNewest(queue, base::Context());
  ASSERT_TRUE(newest);
  EXPECT_EQ((*newest)->FrameNo, 4u);
  EXPECT_EQ(queue.Size(), 0u);
  // Frames 1 to 3 are freed when the queue is drained, not kept until a later receive.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(queued[i].expired()) << "frame " << i + 1 << " is held";

  // One frame alone is that frame; a closed, drained queue and an ended context give nothing.
  auto five = std::make_shared<capture::Frame>();
  five->FrameNo = 5;
  ASSERT_TRUE(queue.TrySend(five));
  EXPECT_EQ(ReceiveNewest(queue, base::Context()).value()->FrameNo, 5u);
  // The queue is empty at this point, so the cancelled context must end the wait with an error
  // instead of blocking.
  auto ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  EXPECT_FALSE(ReceiveNewest(queue, ctx));
  // Closed and empty: ReceiveNewest fails rather than waiting.
  queue.Close();
  EXPECT_FALSE(ReceiveNewest(queue, base::Context()));
}

}  // namespace
}  // namespace api
