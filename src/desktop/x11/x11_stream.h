#pragma once
// desktop::x11::X11Stream: the capture stream of one X monitor. Its thread owns a
// connection of its own; XDamage tells it when the screen changed, so a still screen
// yields few samples, and never more than one per minimum frame interval. Each sample is
// a pooled buffer into which the X server writes (MIT-SHM) what changed since the sample
// that buffer last held (rows, or only their changed columns), with alpha set to 255, excepted
// windows masked where they show (X cannot show what lies beneath them) and the XFixes cursor drawn
// when asked. Samples say which rows and 16×16 tiles changed since the one before, as spans and
// as the change numbers the stream keeps (desktop::ChangeTracker). Thread-safe.

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/dispatch_queue.h"
#include "desktop/stream.h"

namespace desktop::x11 {

class X11Stream : public Stream {
 public:
  // `completions` runs the completions; it outlives the stream.
  X11Stream(std::string display_name, Display display, ContentFilter filter,
            StreamConfiguration config, DispatchQueue& completions);
  ~X11Stream() override;

  // Stream
  base::Result<void> AddStreamOutput(SampleHandler handler,
                                     std::shared_ptr<DispatchQueue> queue) override;
  void StartCapture(Completion done) override;
  void StopCapture(Completion done) override;
  void UpdateContentFilter(ContentFilter filter, Completion done) override;

 private:
  class Loop;
  void Stop();

  const std::string display_name_;
  const Display display_;
  const StreamConfiguration config_;
  DispatchQueue& completions_;
  std::mutex mu_;
  ContentFilter filter_;
  SampleHandler handler_;
  std::shared_ptr<DispatchQueue> queue_;
  std::unique_ptr<Loop> loop_;
  std::mutex start_mu_;  // orders start and stop
};

}  // namespace desktop::x11
