#pragma once
// desktop::HeadlessStream: the stream of a headless display. Its thread draws the picture
// every interval into a pooled buffer, redrawing only where the scene differs from the one
// that buffer holds, and hands it to the output queue with what changed since the last
// sample. A stop ends a picture half drawn (it is never delivered) and drops the samples
// still queued. Made by HeadlessDesktop::CreateStream; thread-safe.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/stop_signal.h"
#include "desktop/damage_grid.h"
#include "desktop/headless/headless_desktop.h"
#include "desktop/headless/headless_scene.h"
#include "desktop/sample_hand_off.h"
#include "desktop/stream.h"
#include "desktop/version_book.h"

namespace desktop {

class HeadlessStream : public Stream {
 public:
  HeadlessStream(std::shared_ptr<HeadlessDesktop> desktop, ContentFilter filter,
                 StreamConfiguration config);
  ~HeadlessStream() override;

  // Stream
  base::Result<void> AddStreamOutput(SampleHandler handler,
                                     std::shared_ptr<DispatchQueue> queue) override;
  void StartCapture(Completion done) override;
  void StopCapture(Completion done) override;
  void UpdateContentFilter(ContentFilter filter, Completion done) override;

 private:
  base::Result<void> Start();
  void StopThread();
  void Run(const base::StopSignal& stop);
  // One sample into a free buffer of the pool; none while the queue is full, nor when a
  // stop comes while it is drawn.
  void Produce(const base::StopSignal& stop);
  std::pair<int32_t, int32_t> PixelSize(uint32_t display_id);

  const std::shared_ptr<HeadlessDesktop> desktop_;
  std::mutex mu_;
  ContentFilter filter_;
  const StreamConfiguration config_;
  SampleHandler handler_;
  std::shared_ptr<DispatchQueue> queue_;
  std::shared_ptr<base::StopSignal> stop_;
  std::thread thread_;
  SampleHandOff hand_off_;
  // Only the stream thread uses what follows: the scenes of the last samples, by number
  // (a buffer's content is one), what changed since the last sample, and the change
  // numbers.
  static constexpr size_t kRecentScenes = 8;
  std::deque<std::pair<uint64_t, HeadlessScene>> recent_;
  uint64_t next_;
  std::optional<DamageGrid> changed_;
  VersionBook versions_;
};

}  // namespace desktop
