#include "pipeline/pipeline.h"

#include <chrono>

#include "base/log.h"
#include "base/thread.h"

namespace pipeline {

FrameInput FrameInputFrom(const capture::FramePtr& frame, int64_t frameNo) {
  const auto since = frame->Timestamp.wall.time_since_epoch();
  return {
      .Pixels = capture::PixelBytes(frame, frame->Pixels.data(), frame->Pixels.size()),
      .Width = frame->Width,
      .Height = frame->Height,
      .Stride = frame->Stride,
      .FrameNo = frameNo,
      .Timestamp = std::chrono::duration<double>(since).count(),
      .CaptureNo = frame->FrameNo,
      .RowVersions = capture::Versions(frame, frame->RowVersions.data(), frame->RowVersions.size()),
      .TileVersions =
          capture::Versions(frame, frame->TileVersions.data(), frame->TileVersions.size()),
  };
}

Pipeline::Pipeline(std::shared_ptr<KeyframeExtractor> extractor, PIIFilter piiFilter,
                   size_t queueSize)
    : extractor_(std::move(extractor)),
      piiFilter_(std::move(piiFilter)),
      keyCh_(queueSize),
      inputCh_(queueSize) {}

Pipeline::~Pipeline() { Stop(); }

void Pipeline::Start() {
  std::lock_guard lock(submitMu_);
  if (inputCh_.Closed() || running_.exchange(true)) return;
  auto worker = base::StartThread("pipeline", [this] {
    // A worker that failed shows as not running and takes no more frames; Stop still joins.
    if (!base::RunGuarded("pipeline", [this] { runLoop(); })) failed_ = true;
  });
  if (!worker) {
    running_ = false;
    base::Logf("[Pipeline] Not started: {}", worker.error().Text());
    return;
  }
  worker_ = *std::move(worker);
  base::LogLine("[Pipeline] Started async frame processing");
}

void Pipeline::Submit(FrameInput frame) {
  std::lock_guard lock(submitMu_);
  if (!running_.load()) return;
  if (failed_.load() || !inputCh_.TrySend(std::move(frame))) ++framesDropped_;
}

void Pipeline::Stop() {
  {
    std::lock_guard lock(submitMu_);
    if (!running_.exchange(false)) return;
    drainUntil_ = std::chrono::steady_clock::now() + kMaxDrain;
    inputCh_.Close();
  }
  worker_.join();
  keyCh_.Close();
  base::Logf("[Pipeline] Stopped. Processed={}, Keyframes={}, Dropped={}", framesProcessed_.load(),
             keyframesEmitted_.load(), framesDropped_.load());
}

void Pipeline::runLoop() {
  while (auto frame = inputCh_.Receive()) {
    // Frames still queued when the drain's time is up are dropped: a queue of large frames
    // must not hold the shutdown for seconds.
    if (!running_.load() && std::chrono::steady_clock::now() > drainUntil_.load()) {
      ++framesDropped_;
      continue;
    }
    ++framesProcessed_;
    // Read through the const view: the non-const one would copy the shared pixels.
    const capture::PixelBytes& shared = frame->Pixels;
    const std::span<const uint8_t> pixels(shared.data(), shared.size());
    RowChanges rows{.FrameNo = frame->CaptureNo};
    const capture::Versions& versions = frame->RowVersions;
    const capture::Versions& tiles = frame->TileVersions;
    rows.Versions = std::span(versions.data(), versions.size());
    rows.Tiles = std::span(tiles.data(), tiles.size());
    // A keyframe holds the capture buffer through its owner instead of copying it.
    auto kf = extractor_->ProcessFrame(pixels, frame->Width, frame->Height, frame->Stride,
                                       frame->FrameNo, frame->Timestamp, rows, shared.Owner());
    if (!kf) continue;
    ++keyframesEmitted_;
    if (keyCh_.TrySend(*kf)) continue;
    (void)keyCh_.TryReceive();  // the keyframe queue keeps the newest
    if (!keyCh_.TrySend(std::move(*kf))) ++framesDropped_;
  }
}

nlohmann::json Pipeline::Stats() const {
  return {
      {"running", running_.load() && !failed_.load()},
      {"frames_processed", framesProcessed_.load()},
      {"keyframes_emitted", keyframesEmitted_.load()},
      {"frames_dropped", framesDropped_.load()},
      {"pending_keyframes", keyCh_.Size()},
      {"extractor_stats", extractor_->Stats()},
  };
}

std::shared_ptr<Pipeline> NewPipeline(std::shared_ptr<KeyframeExtractor> extractor,
                                      PIIFilter piiFilter, size_t queueSize) {
  return std::make_shared<Pipeline>(std::move(extractor), std::move(piiFilter), queueSize);
}

}  // namespace pipeline
