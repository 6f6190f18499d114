#include "pipeline/pipeline.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "paged_rows.h"
#include "pipeline/feeder.h"
#include "test_capturer.h"

namespace pipeline {
namespace {

using namespace std::chrono_literals;

constexpr double kT0 = 5000;

// A packed picture whose first byte is `shade`.
FrameInput Frame(int64_t frameNo, double ts, uint8_t shade, int w = 4, int h = 4) {
  std::vector<uint8_t> px(size_t(w) * h * 4, 0);
  px[0] = shade;
  return {.Pixels = std::move(px),
          .Width = w,
          .Height = h,
          .Stride = 0,
          .FrameNo = frameNo,
          .Timestamp = ts};
}

std::shared_ptr<Pipeline> Make(KeyframeExtractorConfig cfg = DefaultKeyframeConfig()) {
  return NewPipeline(NewKeyframeExtractor(cfg), NewPIIFilter(), 32);
}

// Waits (without a time limit of its own: ctest bounds the test) until `done`.
template <typename F>
void Await(F done) {
  while (!done()) std::this_thread::sleep_for(1ms);
}

TEST(Pipeline, SubmissionOnlyWhileRunning) {
  base::LogCapture log;
  auto pipe = Make();
  pipe->Submit(Frame(1, kT0, 0));
  pipe->Start();
  pipe->Start();  // no second worker
  for (int i = 1; i <= 20; ++i) pipe->Submit(Frame(i, kT0 + i, uint8_t(i % 2 * 100)));
  pipe->Stop();  // returns once the queued frames are processed
  pipe->Submit(Frame(99, kT0 + 99, 0));
  pipe->Stop();
  pipe->Start();  // the queues stay closed

  auto stats = pipe->Stats();
  EXPECT_EQ(stats["running"], false);
  EXPECT_EQ(stats["frames_processed"], 20);
  EXPECT_EQ(stats["keyframes_emitted"], 20);
  EXPECT_EQ(stats["frames_dropped"], 0);
  EXPECT_EQ(stats["pending_keyframes"], 20);
  EXPECT_EQ(stats["extractor_stats"]["total_frames"], 20);
  const auto lines = log.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[Pipeline] Started async frame processing");
  EXPECT_EQ(lines[1], "[Keyframe] #1: frame=1 change=1.000 reason=initial");
  EXPECT_EQ(lines.back(), "[Pipeline] Stopped. Processed=20, Keyframes=20, Dropped=0");
  for (const char* once : {"[Pipeline] Started", "[Pipeline] Stopped"}) {
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.starts_with(once); }),
              1)
        << once;
  }
}

TEST(Pipeline, KeyframeQueueKeepsTheNewest) {
  base::LogCapture log;
  auto pipe = Make();
  pipe->Start();
  for (int i = 1; i <= 33; ++i) {
    pipe->Submit(Frame(i, kT0 + i, uint8_t(i % 2 * 100)));
    Await([&] { return pipe->Stats()["frames_processed"] == i; });  // no frame is dropped
  }
  pipe->Stop();
  auto stats = pipe->Stats();
  EXPECT_EQ(stats["keyframes_emitted"], 33);
  EXPECT_EQ(stats["pending_keyframes"], 32);
  EXPECT_EQ(stats["frames_dropped"], 0);
}

// While the worker is busy, the queue fills and the rest is dropped and counted; Submit
// never waits. Every frame is a large one that differs from the keyframe, so each costs the
// worker a whole comparison while the 40 submissions take microseconds; the frames share
// one buffer, so they cost no memory.
TEST(Pipeline, FullQueueDropsTheNewestFrame) {
  base::LogCapture log;
  constexpr int kSide = 3000;
  auto bytes = std::make_shared<std::vector<uint8_t>>(size_t(kSide) * kSide * 4, 0);
  (*bytes)[0] = 100;  // unlike the first frame's, so every later frame is compared whole
  auto large = [&](int64_t no, double ts) {
    return FrameInput{.Pixels = capture::PixelBytes(bytes, bytes->data(), bytes->size()),
                      .Width = kSide,
                      .Height = kSide,
                      .FrameNo = no,
                      .Timestamp = ts};
  };
  auto pipe = Make();
  pipe->Start();
  pipe->Submit(Frame(1, kT0, 0, kSide, kSide));
  Await([&] { return pipe->Stats()["frames_processed"] == 1; });
  for (int i = 2; i <= 41; ++i) pipe->Submit(large(i, kT0 + 0.001 * i));
  // 32 wait in the queue; the worker may have taken one of them off it meanwhile.
  const int64_t dropped = pipe->Stats()["frames_dropped"];
  EXPECT_GE(dropped, 7);
  EXPECT_LE(dropped, 8);
  pipe->Stop();
  EXPECT_EQ(pipe->Stats()["frames_processed"], 41 - dropped);
  EXPECT_EQ(log.Lines().back(), fmt::format("[Pipeline] Stopped. Processed={}, Keyframes=1, "
                                            "Dropped={}",
                                            41 - dropped, dropped));
}

TEST(Pipeline, CaptureFramesShareTheirPixels) {
  auto frame = std::make_shared<capture::Frame>();
  frame->Width = 2;
  frame->Height = 1;
  frame->Stride = 16;
  frame->Pixels.assign(16, 7);
  frame->Timestamp.wall = std::chrono::system_clock::time_point(1'700'000'000'250ms);
  const capture::FramePtr shared = frame;
  const FrameInput in = FrameInputFrom(shared, 42);
  EXPECT_EQ(in.Pixels.data(), std::as_const(*frame).Pixels.data());
  EXPECT_EQ(in.Width, 2);
  EXPECT_EQ(in.Height, 1);
  EXPECT_EQ(in.Stride, 16);
  EXPECT_EQ(in.FrameNo, 42);
  EXPECT_DOUBLE_EQ(in.Timestamp, 1'700'000'000.25);
}

// A keyframe holds its capture frame instead of copying the pixels; a frame that is not
// one is let go.
TEST(Pipeline, KeyframesHoldTheirCaptureFrame) {
  base::LogCapture log;
  auto make = [](uint8_t shade, std::chrono::milliseconds at) {
    auto frame = std::make_shared<capture::Frame>();
    frame->Width = frame->Height = 4;
    frame->Pixels.assign(64, shade);
    frame->Timestamp.wall = std::chrono::system_clock::time_point(1'700'000'000'000ms + at);
    return capture::FramePtr(frame);
  };
  auto extractor = NewKeyframeExtractor(DefaultKeyframeConfig());
  auto pipe = NewPipeline(extractor, NewPIIFilter(), 32);
  pipe->Start();
  std::weak_ptr<const capture::Frame> first, second, third;
  {
    auto a = make(10, 0ms), b = make(200, 100ms), c = make(200, 1000ms);
    first = a;
    second = b;
    third = c;
    pipe->Submit(FrameInputFrom(a, 1));
    pipe->Submit(FrameInputFrom(b, 2));  // within the minimum interval
    pipe->Submit(FrameInputFrom(c, 3));
  }
  pipe->Stop();
  EXPECT_TRUE(first.expired());
  EXPECT_TRUE(second.expired());
  EXPECT_FALSE(third.expired());
  auto kept = extractor->RecentKeyframes(10);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].ChangeRatio, 1);
}

// The worker reads the shared pixels in place and only the tiles that changed since the
// last keyframe. Each picture row is two pages; the right halves, where no tile changed, are
// unreadable (the row numbers alone would read the changed row's right half), except row
// 0's: the keyframe's one-row thumbnail is sampled from it.
TEST(Pipeline, TheWorkerReadsOnlyChangedTilesOfTheSharedPixels) {
  constexpr int kRows = 8;
  const int width = 2 * testsupport::PagedRows::Width();
  auto make = [&](std::shared_ptr<testsupport::PagedRows> rows, uint64_t no,
                  std::vector<uint64_t> versions, std::vector<uint64_t> tiles, double ts) {
    auto frame = std::make_shared<capture::Frame>();
    frame->Width = width;
    frame->Height = kRows;
    frame->Pixels = capture::PixelBytes(rows, rows->Bytes().data(), rows->Bytes().size());
    frame->FrameNo = no;
    frame->RowVersions = std::move(versions);
    frame->TileVersions = std::move(tiles);
    frame->Timestamp.wall = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(ts)));
    return capture::FramePtr(frame);
  };
  const size_t across = size_t(width) / 16;
  base::LogCapture log;
  auto extractor = NewKeyframeExtractor(DefaultKeyframeConfig());
  auto pipe = NewPipeline(extractor, NewPIIFilter(), 32);
  pipe->Start();
  pipe->Submit(
      FrameInputFrom(make(std::make_shared<testsupport::PagedRows>(2 * kRows, 10), 3,
                          std::vector<uint64_t>(kRows, 3), std::vector<uint64_t>(across, 3), kT0),
                     1));
  auto changed = std::make_shared<testsupport::PagedRows>(2 * kRows, 10);
  std::memset(changed->Row(2 * 2), 200, testsupport::PagedRows::RowBytes());
  for (int y = 3; y < 2 * kRows; y += 2) changed->Hide(y);
  std::vector<uint64_t> versions(kRows, 3), tiles(across, 7);
  versions[2] = 7;
  std::fill(tiles.begin() + std::ptrdiff_t(across / 2), tiles.end(), 3);
  pipe->Submit(FrameInputFrom(make(changed, 7, versions, tiles, kT0 + 1), 2));
  pipe->Stop();
  auto kept = extractor->RecentKeyframes(10);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_DOUBLE_EQ(kept[1].ChangeRatio, 0.5 / kRows);
}

// The feeder numbers frames by its own count, not the capturer's, and ends with its
// subscription.
TEST(Pipeline, FeederNumbersWhatItReceives) {
  base::LogCapture log;
  auto capturer = std::make_shared<capture::testing::TestCapturer>();
  auto extractor = NewKeyframeExtractor(DefaultKeyframeConfig());
  auto pipe = NewPipeline(extractor, NewPIIFilter(), 32);
  pipe->Start();
  auto feeder = NewFeeder(capturer, pipe);
  capturer->Push(100);
  capturer->Push(101);
  Await([&] { return pipe->Stats()["frames_processed"] == 2; });
  feeder->Stop();
  capturer->Push(102);  // no subscriber any more
  feeder->Stop();
  pipe->Stop();
  EXPECT_EQ(pipe->Stats()["frames_processed"], 2);
  auto kept = extractor->RecentKeyframes(10);
  ASSERT_EQ(kept.size(), 1u);  // the second came within the minimum interval
  EXPECT_EQ(kept[0].FrameNo, 1);
  EXPECT_EQ(kept[0].Metadata.at("width"), 2);
}

}  // namespace
}  // namespace pipeline
