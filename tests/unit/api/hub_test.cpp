#include "api/hub.h"

#include <gtest/gtest.h>

#include <chrono>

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
  auto b = hub->Register("http://localhost:8090");
  EXPECT_EQ(hub->ClientCount(), 2u);
  EXPECT_TRUE(log.Contains("[Hub] Client registered: http://localhost:8090 (total: 1)"));
  EXPECT_TRUE(log.Contains("[Hub] Client registered: http://localhost:8090 (total: 2)"));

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
  hub->Unregister(a);
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(hub->ClientCount(), 1u);
}

TEST(HubTest, UnregisteringAQueueItDoesNotKnowStillEndsTheSubscription) {
  auto capturer = std::make_shared<capture::testing::TestCapturer>();
  auto hub = NewHub(capturer);
  auto stranger = capturer->Subscribe();
  base::LogCapture log;
  hub->Unregister(stranger);
  EXPECT_TRUE(stranger->Closed());
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(hub->ClientCount(), 0u);
}

}  // namespace
}  // namespace api
