// The stream clients' road: ServeStream over the fan-out, with connections that record who
// sent what, so that the thread of every send can be told.
#include "api/frame_streams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "test_capturer.h"

namespace api {
namespace {

using namespace std::chrono_literals;

// A connection whose socket is always drained. Sends that may wait take `sendTime`;
// SendIfRoom finds room unless `room` is off. Receive waits until Close.
class RecordingWebSocket final : public http::WebSocket {
 public:
  struct Send {
    uint64_t frameNo;
    std::thread::id thread;
    const uint8_t* jpeg;  // where the message's first JPEG piece lies
  };

  RecordingWebSocket(bool room, std::chrono::milliseconds sendTime)
      : room_(room), sendTime_(sendTime) {}

  const std::string& RemoteAddr() const override { return addr_; }
  const std::string& Subprotocol() const override { return addr_; }
  base::Result<void> SendText(std::string_view) override {
    return base::Fail(base::Error("text sent on a binary stream"));
  }
  base::Result<void> SendBinary(std::string_view) override {
    return base::Fail(base::Error("a binary message joined"));
  }
  base::Result<void> SendBinaryParts(std::span<const std::span<const uint8_t>> parts) override {
    std::this_thread::sleep_for(sendTime_);
    record(parts);
    return base::Ok();
  }
  base::Result<bool> SendIfRoom(std::span<const std::span<const uint8_t>> parts,
                                bool binary) override {
    if (!binary) return base::Fail(base::Error("text sent on a binary stream"));
    if (!room_) return false;
    record(parts);
    return true;
  }
  base::Result<Message> Receive(std::size_t) override {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return closed_; });
    return base::Fail(base::Error("closed"));
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

  std::vector<Send> Sends() const {
    std::lock_guard lock(mu_);
    return sends_;
  }
  // Waits until frame `frameNo` was sent, for up to 5 s.
  bool WaitFor(uint64_t frameNo) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s,
                             [&] { return !sends_.empty() && sends_.back().frameNo >= frameNo; });
  }

 private:
  void record(std::span<const std::span<const uint8_t>> parts) {
    uint64_t frameNo = 0;
    std::memcpy(&frameNo, parts[0].data() + 8, sizeof frameNo);  // little-endian here too
    std::lock_guard lock(mu_);
    sends_.push_back({frameNo, std::this_thread::get_id(), parts[1].data()});
    changed_.notify_all();
  }

  const std::string addr_ = "http://localhost:8090";
  const bool room_;
  const std::chrono::milliseconds sendTime_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool closed_ = false;
  std::vector<Send> sends_;
};

// Stream clients served by ServeStream on threads of their own, as connections are.
struct Streams {
  Streams() : capturer(std::make_shared<capture::testing::TestCapturer>()), hub(NewHub(capturer)) {}
  ~Streams() {
    ctx.Cancel();
    for (auto& t : threads) t.join();
  }

  RecordingWebSocket& Add(bool room, std::chrono::milliseconds sendTime = 0ms) {
    auto& ws = *sockets.emplace_back(std::make_unique<RecordingWebSocket>(room, sendTime));
    std::mutex mu;
    std::condition_variable started;
    bool known = false;
    threads.emplace_back([&] {
      {
        std::lock_guard lock(mu);
        owners[&ws] = std::this_thread::get_id();
        known = true;
        started.notify_all();
      }
      ServeStream(fanout, *hub, *capturer, ctx, ws, sender);
    });
    std::unique_lock lock(mu);
    started.wait(lock, [&] { return known; });
    return ws;
  }

  const base::Context ctx = base::Context().WithCancel();
  std::shared_ptr<capture::testing::TestCapturer> capturer;
  std::unique_ptr<Hub> hub;
  FrameEncoder encoder;
  BinaryStreamSender sender{encoder};
  FrameFanout fanout{capturer};
  std::vector<std::unique_ptr<RecordingWebSocket>> sockets;
  std::map<const RecordingWebSocket*, std::thread::id> owners;
  std::vector<std::thread> threads;
};

// Pushes frames first..last, `gap` apart.
void PushFrames(capture::testing::TestCapturer& capturer, uint64_t first, uint64_t last,
                std::chrono::milliseconds gap) {
  for (uint64_t n = first; n <= last; ++n) {
    capturer.Push(n);
    std::this_thread::sleep_for(gap);
  }
}

// Clients that take every frame at once are served by the fan-out's one thread, none of
// theirs: each frame wakes one thread whatever the number of clients, and all of them send
// the very same bytes.
TEST(FrameStreamsTest, ClientsThatKeepUpAreServedByOneThreadWithTheSameBytes) {
  Streams s;
  constexpr int kClients = 8;
  for (int i = 0; i < kClients; ++i) (void)s.Add(true);
  for (const auto deadline = std::chrono::steady_clock::now() + 5s;
       s.hub->ClientCount() < size_t(kClients) && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(s.hub->ClientCount(), size_t(kClients));
  PushFrames(*s.capturer, 1, 30, 15ms);
  std::set<std::thread::id> senders;
  std::map<uint64_t, std::set<const uint8_t*>> bytes;  // by frame
  for (const auto& ws : s.sockets) {
    ASSERT_TRUE(ws->WaitFor(30));
    uint64_t last = 0;
    for (const auto& send : ws->Sends()) {
      EXPECT_GT(send.frameNo, last) << "out of order or twice";
      last = send.frameNo;
      // The first frames go out on the client's own thread, which hands it over then.
      if (send.frameNo < 10) continue;
      senders.insert(send.thread);
      bytes[send.frameNo].insert(send.jpeg);
      EXPECT_NE(send.thread, s.owners.at(ws.get()));
    }
  }
  EXPECT_EQ(senders.size(), 1u) << "the later frames came from more than the fan-out's thread";
  for (const auto& [frameNo, at] : bytes) EXPECT_EQ(at.size(), 1u) << "frame " << frameNo;
}

// A client whose socket has no room is served by its own thread at its own pace: it skips
// to the newest frame, while the client beside it gets every frame without waiting for it.
TEST(FrameStreamsTest, AClientWithoutRoomIsServedByItsOwnThreadAndSkipsToTheNewest) {
  Streams s;
  auto& fast = s.Add(true);
  auto& slow = s.Add(false, 60ms);
  constexpr uint64_t kLast = 60;
  PushFrames(*s.capturer, 1, kLast, 10ms);
  ASSERT_TRUE(fast.WaitFor(kLast));
  ASSERT_TRUE(slow.WaitFor(kLast)) << "the slow client did not catch up with the present";

  const auto fastSends = fast.Sends();
  EXPECT_GE(fastSends.size(), kLast * 9 / 10) << "the fast client lost frames to the slow one";
  const auto slowSends = slow.Sends();
  EXPECT_LE(slowSends.size(), kLast / 3) << "the slow client was sent a backlog";
  uint64_t last = 0;
  for (const auto& send : slowSends) {
    EXPECT_GT(send.frameNo, last);
    last = send.frameNo;
    EXPECT_EQ(send.thread, s.owners.at(&slow));
  }
}

// Stopping the fan-out hands its clients back to their own threads, which go on serving
// them; an ended context then ends every stream and its hub entry.
TEST(FrameStreamsTest, ClientsOutliveTheFanOutAndEndWithTheirContext) {
  Streams s;
  auto& ws = s.Add(true);
  PushFrames(*s.capturer, 1, 10, 10ms);
  ASSERT_TRUE(ws.WaitFor(10));
  s.fanout.Stop();
  PushFrames(*s.capturer, 11, 20, 10ms);
  ASSERT_TRUE(ws.WaitFor(20));
  EXPECT_EQ(ws.Sends().back().thread, s.owners.at(&ws));

  s.ctx.Cancel();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  EXPECT_EQ(s.hub->ClientCount(), 0u);
}

}  // namespace
}  // namespace api
