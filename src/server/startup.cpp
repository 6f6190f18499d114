/*
 * Builds the server mode's capture and frame pipeline, prints its endpoints and opens the
 * dashboard in a browser. initCapture starts the capturer, ending the process on failure. With
 * shared memory on, it registers the writer's close at process exit and starts a FrameWriter whose
 * thread copies each subscribed frame into it. FrameWriter and BrowserOpener each own one thread,
 * which their destructors stop and join.
 */
#include "server/startup.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/thread.h"
#include "capture/new_capturer.h"
#include "desktop/desktop.h"
#include "server/process.h"

namespace server {
namespace {

// Adds no line end, unlike say: callers include it, and each line is flushed at once.
void sayTo(std::FILE* console, const std::string& line) {
  std::fputs(line.c_str(), console);
  std::fflush(console);
}

[[noreturn]] void fatal(const std::string& message) {
  base::LogLine(message);
  exitProcess(1);
}

}  // namespace

// Subscribes before the thread starts, so the queue exists from the first frame. The thread reads
// until Receive yields nothing, which the destructor's unsubscribe causes.
base::Result<std::unique_ptr<FrameWriter>> FrameWriter::Start(
    std::shared_ptr<capture::Capturer> capturer, std::shared_ptr<ipc::ShmWriter> shm) {
  std::unique_ptr<FrameWriter> writer(new FrameWriter(std::move(capturer)));
  writer->frames_ = writer->capturer_->Subscribe();
  auto thread = base::StartThread([frames = writer->frames_, shm = std::move(shm)] {
    std::vector<uint8_t> packed;  // reused while the size stays
    while (auto frame = frames->Receive()) {
      const capture::Frame& f = **frame;
      const size_t row = static_cast<size_t>(f.Width) * 4;
      std::span<const uint8_t> pixels(f.Pixels);
      // Rows with padding are packed. Width 1920 gives a row of 7680 bytes; with Stride 7936, each
      // of the Height rows copies 7680 bytes from offset y*7936. A Stride of 0 or equal to the row
      // passes the pixels as they are.
      if (f.Stride != 0 && static_cast<size_t>(f.Stride) != row) {
        packed.resize(row * f.Height);
        for (int y = 0; y < f.Height; ++y)
          std::memcpy(packed.data() + y * row, f.Pixels.data() + static_cast<size_t>(y) * f.Stride,
                      row);
        pixels = packed;
      }
      if (auto r = shm->WriteFrame(f.Width, f.Height, f.Channels, pixels); !r)
        base::Logf("SHM write error: {}", r.error().Text());
    }
  });
  if (!thread) {
    // Without a thread, the subscription is dropped again, so the capturer keeps no queue that
    // nobody reads.
    writer->capturer_->Unsubscribe(writer->frames_);
    return base::Fail(thread.error());
  }
  writer->thread_ = *std::move(thread);
  return writer;
}

FrameWriter::~FrameWriter() {
  capturer_->Unsubscribe(frames_);  // closes the queue: the thread ends after the frame in hand
  if (thread_.joinable()) thread_.join();
}

// One sixth of the refresh rate, held within 5 to 30. 60 Hz gives 10, 120 Hz gives 20 and 240 Hz
// gives 30; 0 or a negative rate gives 5.
int autoFPS(int refreshRateHz) {
  return std::clamp(refreshRateHz > 0 ? refreshRateHz / 6 : 0, 5, 30);
}

CaptureParts initCapture(const cliFlags& flags, std::FILE* console) {
  capture::CaptureConfig config = capture::DefaultConfig();
  config.Backend = flags.backend;
  auto built = capture::NewCapturer(config);
  if (!built) fatal("Failed to create capturer: " + built.error().Text());
  CaptureParts parts{.capturer = *built, .shm = nullptr, .frameWriter = nullptr};

  capture::DisplayInfo display = parts.capturer->DisplayInfo();
  sayTo(console, fmt::format("Display: {}\n", display.String()));

  int fps = flags.fps >= 1 ? flags.fps : autoFPS(display.RefreshRateHz);
  if (auto started = parts.capturer->Start(fps); !started)
    fatal("Failed to start capture: " + started.error().Text());
  sayTo(console, fmt::format("Screen capture started at {} FPS\n", fps));

  if (flags.shmEnabled) {
    // A writer of another instance that is still running keeps its names.
    auto cleaned = ipc::CleanupDefaults();
    // The area is twice the display's width and height at 4 bytes per pixel. When the cleanup
    // fails, no writer is made and its error is reported as the writer's.
    auto writer =
        cleaned ? ipc::NewShmWriter(display.Width * 2, display.Height * 2, 4)
                : base::Result<std::unique_ptr<ipc::ShmWriter>>(std::unexpected(cleaned.error()));
    if (!writer) {
      base::Logf("Warning: failed to create ShmWriter: {} (continuing without IPC)",
                 writer.error().Text());
    } else {
      parts.shm = std::move(*writer);
      // Whichever way the process ends, the names go with it.
      onProcessExit([shm = parts.shm] { (void)shm->Close(); });
      sayTo(console, fmt::format("Shared memory IPC enabled: {}\n", parts.shm->ShmInfo().String()));
      auto frameWriter = FrameWriter::Start(parts.capturer, parts.shm);
      // A missing frame writer leaves the shared memory open but unfed; start-up goes on.
      if (frameWriter) {
        parts.frameWriter = *std::move(frameWriter);
      } else {
        base::Logf("Warning: no frame writer for shared memory: {}", frameWriter.error().Text());
      }
    }
  }
  return parts;
}

PipelineParts initPipeline(const std::shared_ptr<capture::Capturer>& capturer) {
  PipelineParts parts;
  parts.extractor = pipeline::NewKeyframeExtractor(pipeline::DefaultKeyframeConfig());
  parts.pipeline = pipeline::NewPipeline(parts.extractor, pipeline::NewPIIFilter(), 32);
  parts.pipeline->Start();
  say("Frame pipeline initialized (keyframe + PII)");
  parts.feeder = pipeline::NewFeeder(capturer, parts.pipeline);
  return parts;
}

void printEndpoints(int port) {
  say(fmt::format("API server started on port {}", port));
  say(fmt::format("  ├── Dashboard:         http://localhost:{}", port));
  say(fmt::format("  ├── WebSocket frames:  ws://localhost:{}/ws/frames", port));
  say(fmt::format("  ├── WebSocket control: ws://localhost:{}/ws/control", port));
  say(fmt::format("  ├── Action REST:       http://localhost:{}/api/action", port));
  say(fmt::format("  ├── Status:            http://localhost:{}/api/status", port));
  say(fmt::format("  ├── VLM Chat:          http://localhost:{}/v1/chat/completions", port));
  say(fmt::format("  ├── VLM Health:        http://localhost:{}/api/vlm/health", port));
  say(fmt::format("  ├── Config API:        http://localhost:{}/api/config/providers", port));
  say(fmt::format("  └── Pipeline Stats:    http://localhost:{}/api/pipeline/stats", port));
}

BrowserOpener::BrowserOpener(int port) {
  // The watch is copied into the thread, which waits 300 ms and opens nothing when cancelled
  // meanwhile. It then passes the same watch on to the open.
  auto started = base::StartThread([watch = watch_, port] {
    if (watch.WaitFor(std::chrono::milliseconds(300))) return;
    auto opened = desktop::Get().OpenURLWatched(fmt::format("http://localhost:{}", port), watch);
    if (!opened) base::Logf("Warning: failed to open browser: {}", opened.error().Text());
  });
  // A thread that cannot start leaves thread_ unjoinable, so the destructor only cancels.
  if (!started) {
    base::Logf("Warning: failed to open browser: {}", started.error().Text());
    return;
  }
  thread_ = std::move(*started);
}

BrowserOpener::~BrowserOpener() {
  watch_.Cancel();
  if (thread_.joinable()) thread_.join();
}

}  // namespace server
