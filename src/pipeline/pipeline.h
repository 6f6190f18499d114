#pragma once
// pipeline::Pipeline decouples the capture stream from keyframe extraction: Submit puts a
// frame into a bounded queue without ever waiting, one worker thread runs the keyframe
// extractor on each frame in order, and the keyframes it yields go to a bounded queue
// that keeps the newest. Overload shows as dropped frames. The pipeline owns its worker
// and joins it in Stop (or on destruction). Thread-safe.
//
//   auto pipe = pipeline::NewPipeline(extractor, pipeline::NewPIIFilter(), 32);
//   pipe->Start();
//   pipe->Submit(pipeline::FrameInputFrom(frame, ++count));
//   pipe->Stop();   // after the queued frames are processed

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "capture/frame.h"
#include "pipeline/keyframe_extractor.h"
#include "pipeline/pii_filter.h"

namespace pipeline {

// One frame for the pipeline. The pixels are the capture frame's own, shared and never
// changed, so queueing copies nothing.
struct FrameInput {
  capture::PixelBytes Pixels;  // a view of the capture buffer: no copy
  int Width = 0;
  int Height = 0;
  int Stride = 0;  // bytes per row; 0 means packed
  int64_t FrameNo = 0;
  double Timestamp = 0;  // seconds since the Unix epoch; 0: unknown, the worker's now
  // The capture frame's number and row and tile versions (shared with it; empty: not
  // known), so that rows and tiles that did not change are not looked at.
  uint64_t CaptureNo = 0;
  capture::Versions RowVersions{};
  capture::Versions TileVersions{};
};

// The capture frame as a FrameInput numbered `frameNo`, stamped with its capture time,
// sharing its pixels.
[[nodiscard]] FrameInput FrameInputFrom(const capture::FramePtr& frame, int64_t frameNo);

class Pipeline {
 public:
  Pipeline(std::shared_ptr<KeyframeExtractor> extractor, PIIFilter piiFilter, size_t queueSize);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Starts the worker; does nothing while running or once stopped (the queues stay closed).
  void Start();
  // Queues the frame when there is room, else drops and counts it; ignored while not
  // running. Never waits for the worker.
  void Submit(FrameInput frame);
  // Refuses further frames, waits until the worker has processed those queued (for at
  // most kMaxDrain; frames still queued then are dropped and counted), and logs the counts.
  // Only the first call does anything.
  void Stop();

  // "extractor_stats", "frames_dropped", "frames_processed", "keyframes_emitted",
  // "pending_keyframes", "running".
  [[nodiscard]] nlohmann::json Stats() const;

  const PIIFilter& piiFilter() const { return piiFilter_; }

 private:
  void runLoop();

  const std::shared_ptr<KeyframeExtractor> extractor_;
  const PIIFilter piiFilter_;
  base::Channel<Keyframe> keyCh_;
  base::Channel<FrameInput> inputCh_;
  std::atomic<bool> running_ = false;
  std::atomic<bool> failed_ = false;  // the worker ended by an exception
  static constexpr std::chrono::milliseconds kMaxDrain{500};
  std::atomic<std::chrono::steady_clock::time_point> drainUntil_{};
  std::thread worker_;
  std::atomic<int64_t> framesProcessed_ = 0;
  std::atomic<int64_t> keyframesEmitted_ = 0;
  std::atomic<int64_t> framesDropped_ = 0;
  // Submit and Stop exclude each other, so no frame is offered to a closed queue; Start
  // takes it too, so that it cannot race a Stop.
  std::mutex submitMu_;
};

[[nodiscard]] std::shared_ptr<Pipeline> NewPipeline(std::shared_ptr<KeyframeExtractor> extractor,
                                                    PIIFilter piiFilter, size_t queueSize);

}  // namespace pipeline
