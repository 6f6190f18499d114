/*
 * Tests the bounded Channel. TrySend drops items when the buffer is full. Send blocks until there
 * is room or until a close or context end stops it. Receive drains what is buffered before it
 * reports closure. Many producers using Send lose no item.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, TrySendNeverWaits) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full: dropped, the first two stay
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_EQ(*ch.Receive(), 1);
  EXPECT_EQ(*ch.Receive(), 2);
  EXPECT_FALSE(ch.TryReceive());
}

TEST(ChannelTest, CloseDrainsThenEnds) {
  Channel<std::string> ch(4);
  ASSERT_TRUE(ch.TrySend("a"));
  ASSERT_TRUE(ch.TrySend("b"));
  ch.Close();
  ch.Close();  // twice is harmless
  EXPECT_FALSE(ch.TrySend("c"));
  EXPECT_FALSE(ch.Send("c"));
  EXPECT_EQ(*ch.Receive(), "a");
  EXPECT_EQ(*ch.Receive(), "b");
  EXPECT_FALSE(ch.Receive());
  EXPECT_FALSE(ch.ReceiveFor(1s));  // closed: does not wait
}

TEST(ChannelTest, SendWaitsForRoom) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  std::atomic<bool> sent = false;
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(2));
    sent = true;
  });
  // The sleep gives the sender time to block on the full channel; sent must stay false until the
  // Receive below frees a slot.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(*ch.Receive(), 1);
  sender.join();
  EXPECT_EQ(*ch.Receive(), 2);
}

TEST(ChannelTest, WaitsEndWithCloseOrContext) {
  struct Case {
    const char* name;
    bool cancel;  // end the wait by cancelling; otherwise by closing
  };
  for (auto c : {Case{"close", false}, Case{"cancel", true}}) {
    // full has no room and empty has no item, so the Send and the Receive both block until the
    // case ends them.
    Channel<int> full(1), empty(1);
    ASSERT_TRUE(full.TrySend(0));
    Context ctx = Context::Background().WithCancel();
    std::thread sender([&] { EXPECT_FALSE(full.Send(1, ctx)) << c.name; });
    std::thread receiver([&] { EXPECT_FALSE(empty.Receive(ctx)) << c.name; });
    std::this_thread::sleep_for(10ms);
    if (c.cancel) {
      ctx.Cancel();
    } else {
      full.Close();
      empty.Close();
    }
    sender.join();
    receiver.join();
  }
  Channel<int> ch(1);
  // A timeout context ends a Receive on an open but empty channel with no value.
  EXPECT_FALSE(ch.Receive(Context::Background().WithTimeout(10ms)));
}

TEST(ChannelTest, ManyProducersLoseNothingWithSend) {
  // Capacity 3 against 4 producers keeps Send blocking often; the total sums every item, so a lost
  // send would show as a short count.
  Channel<int> ch(3);
  constexpr int kPer = 1000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&] {
      for (int i = 0; i < kPer; ++i) ASSERT_TRUE(ch.Send(1));
    });
  int total = 0;
  for (int i = 0; i < 4 * kPer; ++i) total += *ch.Receive();
  for (auto& t : producers) t.join();
  EXPECT_EQ(total, 4 * kPer);
}

}  // namespace
}  // namespace base
