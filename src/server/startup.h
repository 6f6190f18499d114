#pragma once
// The long-lived parts both modes build at start-up, in the order the start-up
// runs them. Each function ends the process itself on a fatal failure.

#include <cstdio>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "capture/capturer.h"
#include "ipc/shm_writer.h"
#include "pipeline/feeder.h"
#include "pipeline/keyframe_extractor.h"
#include "pipeline/pipeline.h"
#include "server/flags.h"

namespace server {

// The automatic capture rate: refresh rate / 6 (0 when unknown), kept within 5..30.
int autoFPS(int refreshRateHz);

// The frame-writer thread: copies each frame of a subscription of its own into shared
// memory, rows packed. Destroying it ends the subscription and joins the thread, which
// must happen before the writer is closed.
class FrameWriter {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<FrameWriter>> Start(
      std::shared_ptr<capture::Capturer> capturer, std::shared_ptr<ipc::ShmWriter> shm);
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

 private:
  explicit FrameWriter(std::shared_ptr<capture::Capturer> capturer)
      : capturer_(std::move(capturer)) {}
  const std::shared_ptr<capture::Capturer> capturer_;
  std::shared_ptr<capture::FrameQueue> frames_;
  std::thread thread_;
};

struct CaptureParts {
  std::shared_ptr<capture::Capturer> capturer;
  std::shared_ptr<ipc::ShmWriter> shm;       // absent with -shm=false or when it failed
  std::unique_ptr<FrameWriter> frameWriter;  // with shm
};

// Builds, starts and reports the capturer; with shared memory enabled, creates
// the writer and its frame-writer thread. Status lines go to `console`
// (standard output in server mode, standard error in MCP mode).
CaptureParts initCapture(const cliFlags& flags, std::FILE* console);

struct PipelineParts {
  std::shared_ptr<pipeline::Pipeline> pipeline;
  std::shared_ptr<pipeline::KeyframeExtractor> extractor;
  std::unique_ptr<pipeline::Feeder> feeder;  // on a capture subscription of its own
};

// Builds and starts the frame pipeline (default keyframe extractor, PII filter, queues of
// 32), prints its line and starts its feeder.
PipelineParts initPipeline(const std::shared_ptr<capture::Capturer>& capturer);

// Prints the endpoint list for `port`.
void printEndpoints(int port);

// Opens the dashboard, http://localhost:PORT, in the default browser 300 ms after it is
// built, on a thread of its own that watches the opener until it ends, so that one that
// fails late is still reported ("Warning: failed to open browser: exit status 4"). It
// holds nothing back: destroying it ends the watch (the opener runs on) and joins.
class BrowserOpener {
 public:
  explicit BrowserOpener(int port);
  ~BrowserOpener();
  BrowserOpener(const BrowserOpener&) = delete;
  BrowserOpener& operator=(const BrowserOpener&) = delete;

 private:
  const base::Context watch_ = base::Context::Background().WithCancel();
  std::thread thread_;
};

}  // namespace server
