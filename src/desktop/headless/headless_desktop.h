#pragma once
// desktop::HeadlessDesktop: an in-memory desktop for tests and for machines without a
// display. Its displays, windows, applications, grants and the focused application's
// accessibility answer are configured; it draws a deterministic picture (background,
// windows with their titles, the pointer, a clock strip that changes once a second),
// delivers samples at the configured interval (redrawing in each only what changed, and
// saying which rows and tiles that was), records every posted event with its time
// and moves its pointer with mouse events. Failures of content, output attachment,
// stream start and filter update can be injected. Owned by whoever installs it;
// thread-safe.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "desktop/desktop.h"
#include "desktop/headless/headless_config.h"

namespace desktop {

// Completions that are never delivered while set: a platform that does not answer.
struct LostCompletions {
  bool content = false;
  bool start = false;
  bool stop = false;
  bool filter_update = false;
};

// One posted event and the steady-clock time it was posted.
struct RecordedEvent {
  Event event;
  std::chrono::steady_clock::time_point time;
};

class HeadlessStream;
struct HeadlessScene;

class HeadlessDesktop : public Desktop, public std::enable_shared_from_this<HeadlessDesktop> {
 public:
  [[nodiscard]] static std::shared_ptr<HeadlessDesktop> New(HeadlessConfig config = {});
  ~HeadlessDesktop() override;

  // Desktop
  std::string_view Name() const override { return "headless"; }
  std::vector<Display> Displays() override;
  void GetShareableContent(bool on_screen_only, ContentCompletion done) override;
  std::unique_ptr<Stream> CreateStream(ContentFilter filter, StreamConfiguration config) override;
  base::Result<Image> WindowListImage(Rect rect) override;
  base::Result<void> PostEvent(const Event& event) override;
  Point PointerLocation() override;
  bool PreflightScreenCaptureAccess() override;
  bool RequestScreenCaptureAccess() override;
  bool AccessibilityTrusted() override;
  std::optional<int32_t> FocusedApplicationPID() override;
  std::optional<AccessibilityReply> FocusedAppAccessibility() override;
  base::Result<void> OpenURL(std::string_view url) override;
  void ShowDialog(const Dialog& dialog) override;

  // Configuration, changeable at any time.
  void SetDisplays(std::vector<Display> displays);
  void SetWindows(std::vector<Window> windows);
  void SetApplications(std::vector<Application> applications);
  void SetGrants(bool screen_capture, bool accessibility);
  void SetFocusedElements(std::optional<int32_t> pid, std::vector<AXElement> elements);
  void SetAccessibilityReply(std::optional<AccessibilityReply> reply);
  void SetClock(std::function<std::chrono::system_clock::time_point()> clock);

  // Failure injection: the next `count` content requests fail; attaching an output,
  // starting a stream or updating its filter fails while set; the chosen completions
  // never come while set.
  void FailNextContent(int count);
  void SetAddOutputFails(bool fails);
  void SetStartFails(bool fails);
  void SetFilterUpdateFails(bool fails);
  void SetLostCompletions(LostCompletions lost);

  // What happened.
  [[nodiscard]] std::vector<RecordedEvent> Events() const;
  void ClearEvents();
  [[nodiscard]] std::vector<std::string> OpenedURLs() const;
  [[nodiscard]] std::vector<Dialog> Dialogs() const;
  [[nodiscard]] int ScreenCaptureRequests() const;
  // Every filter a stream started with or was updated to, in order.
  [[nodiscard]] std::vector<ContentFilter> AppliedFilters() const;
  [[nodiscard]] int RunningStreams() const;

  // The picture of display `display_id` at `width` × `height` pixels as a stream with
  // `filter` would show it now.
  [[nodiscard]] Image Render(const ContentFilter& filter, int32_t width, int32_t height,
                             bool shows_cursor);
  // Into `out` (bytes_per_row = width × 4), reusing its memory.
  void RenderInto(const ContentFilter& filter, int32_t width, int32_t height, bool shows_cursor,
                  std::vector<uint8_t>& out);
  // Into width × height × 4 bytes at `out`.
  void RenderInto(const ContentFilter& filter, int32_t width, int32_t height, bool shows_cursor,
                  uint8_t* out);

 private:
  friend class HeadlessStream;
  explicit HeadlessDesktop(HeadlessConfig config);

  ShareableContent ContentLocked(bool on_screen_only) const;
  // What a stream with `filter` shows now.
  HeadlessScene SceneOf(const ContentFilter& filter, int32_t width, int32_t height,
                        bool shows_cursor);
  // Hands `done` its answer on the completion queue, unless `lost` says it never comes.
  template <typename Done, typename Answer>
  void Complete(bool LostCompletions::*kind, Done done, Answer answer) {
    {
      std::lock_guard lock(mu_);
      if (lost_.*kind) return;
    }
    completions_.Async([done = std::move(done), answer = std::move(answer)]() mutable {
      done(std::move(answer));
    });
  }
  void StreamStarted(const ContentFilter& filter);
  void StreamStopped();
  base::Result<void> FilterUpdated(const ContentFilter& filter);

  mutable std::mutex mu_;
  HeadlessConfig config_;
  int content_failures_ = 0;
  bool add_output_fails_ = false;
  bool start_fails_ = false;
  bool filter_update_fails_ = false;
  LostCompletions lost_;
  std::vector<RecordedEvent> events_;
  std::vector<std::string> urls_;
  std::vector<Dialog> dialogs_;
  int screen_capture_requests_ = 0;
  std::vector<ContentFilter> filters_;
  int running_streams_ = 0;
  DispatchQueue completions_{"com.pelko.headless.completions"};
};

}  // namespace desktop
