/*
 * Run is the single capture loop handed to the base class. It builds a stream over the main
 * display while holding mu_, registers OnSample on a private dispatch queue, and then blocks until
 * the stop signal, stopping the stream outside the lock. filter_ and stream_ are shared between
 * that loop and the public calls: ExcludeApp and SetExcludedWindows rewrite the filter's excepted
 * windows and, once a stream exists, push the new filter to it and wait. Content and Await turn
 * the desktop's callback APIs into blocking calls by waiting on a promise.
 */
#pragma once
// testsupport::DesktopCapturer: a capturer for tests over the process desktop (the
// headless one or X11), built on the shared capture machinery. It streams the main display
// through a desktop stream, copying each sample into a frame record, lists the desktop's
// windows and leaves excluded windows out of the stream's filter. A stand-in for the real
// backends in the API tests, benchmarks and the end-to-end helper server. Header-only: its
// users link pelko_capture and pelko_desktop. Thread-safe.
//
//   auto capturer = std::make_shared<testsupport::DesktopCapturer>();
//   ASSERT_TRUE(capturer->Start(10));

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/capturer_base.h"
#include "desktop/desktop.h"
#include "desktop/dispatch_queue.h"

namespace testsupport {

class DesktopCapturer final : public capture::CapturerBase {
 public:
  DesktopCapturer() : CapturerBase(capture::CaptureConfig{}) {}
  // The result of Stop is discarded because a destructor cannot report it.
  ~DesktopCapturer() override { (void)Stop(); }

  capture::DisplayInfo DisplayInfo() const override {
    auto d = desktop::MainDisplay(desktop::Get());
    // With no main display, every field of the returned info is value-initialized.
    if (!d) return {};
    return {.ID = d->id,
            .Width = static_cast<int>(d->bounds.width),
            .Height = static_cast<int>(d->bounds.height),
            .ScaleFactor = d->scale,
            .RefreshRateHz = static_cast<int>(d->refresh_rate_hz)};
  }

  // Only windows whose owner's bundle id matches exactly are collected; windows with no owner
  // never match.
  base::Result<void> ExcludeApp(std::string_view bundleID) override {
    auto content = Content();
    if (!content) return base::Fail(content.error());
    std::vector<uint32_t> windows;
    for (const auto& w : content->windows)
      if (w.owner && w.owner->bundle_id == bundleID) windows.push_back(w.id);
    return ApplyFilter(std::move(windows));
  }

  // Always holds a value, which is an empty list until SetExcludedWindows is called.
  std::optional<std::vector<uint32_t>> GetExcludedWindows() const override {
    std::lock_guard lock(mu_);
    return excluded_;
  }

  base::Result<std::vector<capture::WindowInfo>> ListWindows() override {
    auto content = Content();
    if (!content) return base::Fail(content.error());
    std::vector<capture::WindowInfo> out;
    for (const auto& w : content->windows) {
      // Frame coordinates are truncated toward zero by the int casts, and a window without an
      // owner gets an empty app name and bundle id.
      out.push_back({.WindowID = w.id,
                     .Title = w.title,
                     .AppName = w.owner ? w.owner->name : "",
                     .BundleID = w.owner ? w.owner->bundle_id : "",
                     .X = static_cast<int>(w.frame.x),
                     .Y = static_cast<int>(w.frame.y),
                     .Width = static_cast<int>(w.frame.width),
                     .Height = static_cast<int>(w.frame.height),
                     .OnScreen = w.on_screen,
                     .Layer = w.layer});
    }
    return out;
  }

  // excluded_ is updated in its own scope because ApplyFilter takes mu_ itself and std::mutex is
  // not recursive.
  base::Result<void> SetExcludedWindows(std::span<const uint32_t> ids) override {
    {
      std::lock_guard lock(mu_);
      excluded_.assign(ids.begin(), ids.end());
    }
    return ApplyFilter({ids.begin(), ids.end()});
  }

  // The filter the stream shows now.
  desktop::ContentFilter Filter() const {
    std::lock_guard lock(mu_);
    return filter_;
  }

 private:
  // The calling thread waits on the future until the desktop's callback sets the result.
  static base::Result<desktop::ShareableContent> Content() {
    std::promise<base::Result<desktop::ShareableContent>> p;
    auto f = p.get_future();
    desktop::Get().GetShareableContent(true, [&p](auto r) { p.set_value(std::move(r)); });
    return f.get();
  }

  // The promise is held in a shared_ptr copied into the callback, so it stays alive whichever
  // thread runs the completion and whenever it does.
  static base::Result<void> Await(const std::function<void(desktop::Completion)>& call) {
    auto p = std::make_shared<std::promise<base::Result<void>>>();
    auto f = p->get_future();
    call([p](base::Result<void> r) { p->set_value(std::move(r)); });
    return f.get();
  }

  // mu_ is held across the wait for the stream's acknowledgement, so the filter and stream cannot
  // change under an update in flight. Without a stream the filter is only stored, and Run uses it
  // when it creates one.
  base::Result<void> ApplyFilter(std::vector<uint32_t> excepted) {
    std::lock_guard lock(mu_);
    filter_.excepted_windows = std::move(excepted);
    if (!stream_) return base::Ok();
    return Await(
        [&](desktop::Completion done) { stream_->UpdateContentFilter(filter_, std::move(done)); });
  }

  std::vector<CaptureLoop> captureLoops() override {
    // fps is copied from the config when the loop list is built, not read inside the loop.
    return {[this, fps = config().FPS](const base::StopSignal& stop) { Run(stop, fps); }};
  }

  void Run(const base::StopSignal& stop, int fps) {
    // OnSample runs on this queue's thread, not on the loop thread.
    auto queue = std::make_shared<desktop::DispatchQueue>("com.pelko.test.frames");
    {
      std::lock_guard lock(mu_);
      auto display = desktop::MainDisplay(desktop::Get());
      if (!display) return;
      // The filter keeps any excepted windows that were set before capture started.
      filter_.display_id = display->id;
      desktop::StreamConfiguration config{.minimum_frame_interval =
                                              std::chrono::nanoseconds(1'000'000'000 / fps)};
      stream_ = desktop::Get().CreateStream(filter_, config);
      // Any failure in creating, wiring or starting leaves stream_ empty, so later filter changes
      // are only stored, and the loop returns without waiting on stop.
      if (!stream_ ||
          !stream_->AddStreamOutput([this](const desktop::PixelBuffer& b) { OnSample(b); },
                                    queue) ||
          !Await([&](desktop::Completion done) { stream_->StartCapture(std::move(done)); })) {
        stream_.reset();
        return;
      }
    }
    stop.Wait();
    // stream_ is moved out under the lock so the StopCapture wait happens without mu_, and
    // ApplyFilter sees no stream from here on.
    std::unique_ptr<desktop::Stream> stream;
    {
      std::lock_guard lock(mu_);
      stream = std::move(stream_);
    }
    (void)Await([&](desktop::Completion done) { stream->StopCapture(std::move(done)); });
    stream.reset();
    queue.reset();  // runs what is queued and joins
  }

  void OnSample(const desktop::PixelBuffer& b) {
    auto frame = std::make_shared<capture::Frame>();
    frame->Width = b.width;
    frame->Height = b.height;
    frame->Stride = static_cast<int>(b.bytes_per_row);
    // bytes_per_row times height bytes are copied, so row padding is kept and Stride lets readers
    // step over it; with 416 bytes per row and height 10, 4160 bytes are copied.
    frame->Pixels.assign(b.base_address, b.base_address + b.bytes_per_row * b.height);
    frame->Timestamp = base::Time::Now();
    // Frame numbers start at 1.
    frame->FrameNo = ++frameNo_;
    publish(std::move(frame));
  }

  mutable std::mutex mu_;
  std::vector<uint32_t> excluded_;
  desktop::ContentFilter filter_;
  std::unique_ptr<desktop::Stream> stream_;
  uint64_t frameNo_ = 0;  // only the sample queue's thread touches it
};

}  // namespace testsupport
