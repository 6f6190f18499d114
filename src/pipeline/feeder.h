#pragma once
// pipeline::Feeder hands every frame of a capture subscription of its own to a pipeline,
// numbered by its own count (1, 2, 3, ...: every frame received, also those the pipeline
// then drops or ignores) and stamped with the frame's capture time. It owns its thread;
// Stop ends the subscription and joins it. Thread-safe.
//
//   auto feeder = pipeline::NewFeeder(capturer, pipe);
//   ...
//   feeder->Stop();

#include <memory>
#include <mutex>
#include <thread>

#include "capture/capturer.h"
#include "pipeline/pipeline.h"

namespace pipeline {

class Feeder {
 public:
  Feeder(std::shared_ptr<capture::Capturer> capturer, std::shared_ptr<Pipeline> pipe);
  ~Feeder();
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

  // Unsubscribes and waits for the thread; later calls do nothing.
  void Stop();

 private:
  const std::shared_ptr<capture::Capturer> capturer_;
  const std::shared_ptr<capture::FrameQueue> frames_;
  std::mutex mu_;  // orders concurrent Stops
  std::thread thread_;
};

// Subscribes to `capturer` and starts feeding `pipe`.
[[nodiscard]] std::unique_ptr<Feeder> NewFeeder(std::shared_ptr<capture::Capturer> capturer,
                                                std::shared_ptr<Pipeline> pipe);

}  // namespace pipeline
