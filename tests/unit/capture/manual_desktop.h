#pragma once
// Test support for the capture backends over the desktop layer.
//
// ManualDesktop: the headless desktop, except that its streams deliver only the samples
// a test hands them (Deliver), so that the order of samples and polls is the test's. It
// records the filter and configuration of the last stream made.
//
// DesktopScope: installs a desktop for one test and, when it goes, stops and releases
// the native capture state and puts the previous desktop back.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/sck_native.h"
#include "desktop/desktop.h"
#include "desktop/headless/headless_desktop.h"

namespace capture::testing {

using namespace std::chrono_literals;

// What a delivered sample says changed: everything unless told otherwise.
struct SampleChanges {
  bool all = true;
  std::vector<desktop::RowSpan> rows{};
  std::vector<desktop::TileSpan> tiles{};
};

class ManualDesktop : public desktop::Desktop, public std::enable_shared_from_this<ManualDesktop> {
 public:
  explicit ManualDesktop(desktop::HeadlessConfig config)
      : inner_(desktop::HeadlessDesktop::New(std::move(config))) {}

  desktop::HeadlessDesktop& headless() { return *inner_; }

  // Hands one sample of `width` × `height` pixels with rows `bytesPerRow` apart, every
  // byte `fill`, to the attached output and waits until it has been handled. False when
  // no started stream has an output.
  bool Deliver(int32_t width, int32_t height, size_t bytesPerRow, uint8_t fill,
               SampleChanges changes = {}) {
    desktop::SampleHandler handler;
    std::shared_ptr<desktop::DispatchQueue> queue;
    {
      std::lock_guard lock(mu_);
      if (!started_ || !handler_) return false;
      handler = handler_;
      queue = queue_;
    }
    auto pixels = std::make_shared<std::vector<uint8_t>>(bytesPerRow * height, fill);
    queue->Async([=] {
      handler(desktop::PixelBuffer{.width = width,
                                   .height = height,
                                   .bytes_per_row = bytesPerRow,
                                   .base_address = pixels->data(),
                                   .all_rows_changed = changes.all,
                                   .changed_rows = changes.rows,
                                   .changed_tiles = changes.tiles});
    });
    while (queue->Pending() > 0) std::this_thread::sleep_for(1ms);
    return true;
  }

  desktop::ContentFilter LastFilter() {
    std::lock_guard lock(mu_);
    return filter_;
  }
  desktop::StreamConfiguration LastConfig() {
    std::lock_guard lock(mu_);
    return config_;
  }

  // Desktop
  std::string_view Name() const override { return "manual"; }
  std::vector<desktop::Display> Displays() override { return inner_->Displays(); }
  void GetShareableContent(bool on_screen_only, desktop::ContentCompletion done) override {
    inner_->GetShareableContent(on_screen_only, std::move(done));
  }
  std::unique_ptr<desktop::Stream> CreateStream(desktop::ContentFilter filter,
                                                desktop::StreamConfiguration config) override {
    std::lock_guard lock(mu_);
    filter_ = filter;
    config_ = config;
    handler_ = nullptr;
    queue_ = nullptr;
    started_ = false;
    return std::make_unique<Stream>(shared_from_this(), ++generation_);
  }
  base::Result<desktop::Image> WindowListImage(desktop::Rect rect) override {
    return inner_->WindowListImage(rect);
  }
  base::Result<void> PostEvent(const desktop::Event& event) override {
    return inner_->PostEvent(event);
  }
  base::Result<void> CanPostEvents() override { return inner_->CanPostEvents(); }
  desktop::Point PointerLocation() override { return inner_->PointerLocation(); }
  bool PreflightScreenCaptureAccess() override { return inner_->PreflightScreenCaptureAccess(); }
  bool RequestScreenCaptureAccess() override { return inner_->RequestScreenCaptureAccess(); }
  bool AccessibilityTrusted() override { return inner_->AccessibilityTrusted(); }
  std::optional<int32_t> FocusedApplicationPID() override {
    return inner_->FocusedApplicationPID();
  }
  std::optional<desktop::AccessibilityReply> FocusedAppAccessibility() override {
    return inner_->FocusedAppAccessibility();
  }
  base::Result<void> OpenURL(std::string_view url) override { return inner_->OpenURL(url); }
  void ShowDialog(const desktop::Dialog& dialog) override { inner_->ShowDialog(dialog); }

 private:
  // The last stream made is the one samples go to; completions answer on threads of
  // their own, never on the caller's.
  class Stream : public desktop::Stream {
   public:
    Stream(std::shared_ptr<ManualDesktop> d, int generation)
        : d_(std::move(d)), generation_(generation) {}
    ~Stream() override { Stopped(); }
    base::Result<void> AddStreamOutput(desktop::SampleHandler handler,
                                       std::shared_ptr<desktop::DispatchQueue> queue) override {
      std::lock_guard lock(d_->mu_);
      if (d_->generation_ != generation_) return base::Ok();
      d_->handler_ = std::move(handler);
      d_->queue_ = std::move(queue);
      return base::Ok();
    }
    void StartCapture(desktop::Completion done) override {
      {
        std::lock_guard lock(d_->mu_);
        if (d_->generation_ == generation_) d_->started_ = true;
      }
      Answer(std::move(done), base::Ok());
    }
    void StopCapture(desktop::Completion done) override {
      Stopped();
      Answer(std::move(done), base::Ok());
    }
    void UpdateContentFilter(desktop::ContentFilter filter, desktop::Completion done) override {
      {
        std::lock_guard lock(d_->mu_);
        if (d_->generation_ == generation_) d_->filter_ = std::move(filter);
      }
      Answer(std::move(done), base::Ok());
    }

   private:
    void Stopped() {
      std::lock_guard lock(d_->mu_);
      if (d_->generation_ != generation_) return;  // a newer stream has taken over
      d_->started_ = false;
      d_->handler_ = nullptr;
      d_->queue_ = nullptr;
    }
    static void Answer(desktop::Completion done, base::Result<void> result) {
      std::thread([done = std::move(done), result] { done(result); }).detach();
    }
    std::shared_ptr<ManualDesktop> d_;
    const int generation_;
  };

  const std::shared_ptr<desktop::HeadlessDesktop> inner_;
  std::mutex mu_;
  desktop::ContentFilter filter_;
  desktop::StreamConfiguration config_;
  desktop::SampleHandler handler_;
  std::shared_ptr<desktop::DispatchQueue> queue_;
  bool started_ = false;
  int generation_ = 0;
};

class DesktopScope {
 public:
  explicit DesktopScope(std::shared_ptr<desktop::Desktop> d) {
    sck_cleanup();
    previous_ = desktop::Install(std::move(d));
  }
  ~DesktopScope() {
    sck_cleanup();
    desktop::Install(previous_);
  }
  DesktopScope(const DesktopScope&) = delete;
  DesktopScope& operator=(const DesktopScope&) = delete;

 private:
  std::shared_ptr<desktop::Desktop> previous_;
};

// A small display, quick to draw: 160 × 100 points at scale 2.
inline desktop::Display SmallDisplay(uint32_t id = 1) {
  return desktop::Display{
      .id = id, .bounds = {0, 0, 160, 100}, .scale = 2.0, .refresh_rate_hz = 60};
}

// A desktop of that display with these windows.
inline desktop::HeadlessConfig SmallDesk(std::vector<desktop::Window> windows = {}) {
  desktop::HeadlessConfig config;
  config.displays = {SmallDisplay()};
  config.windows = std::move(windows);
  return config;
}

inline desktop::Window MakeWindow(uint32_t id, std::string title,
                                  desktop::Rect frame = {10, 10, 60, 40},
                                  std::optional<desktop::Application> owner = std::nullopt,
                                  bool onScreen = true) {
  return desktop::Window{.id = id,
                         .frame = frame,
                         .title = std::move(title),
                         .on_screen = onScreen,
                         .layer = 0,
                         .owner = std::move(owner)};
}

// Polls `done` until it holds or `patience` has passed; whether it held.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds patience = 10s) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace capture::testing
