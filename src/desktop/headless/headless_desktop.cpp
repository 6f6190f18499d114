/*
 * Implements the Desktop interface over a HeadlessConfig guarded by mu_, plus recorders and
 * failure switches. Queries copy state out under the lock, and setters replace whole parts of the
 * config. Posted events, opened URLs, dialogs, filters and capture requests are appended to lists
 * that tests read back. A picture is made in two steps: SceneOf snapshots what a filter shows
 * under the lock, and drawing happens after the lock is released. Streams report back through the
 * private StreamStarted, StreamStopped and FilterUpdated hooks. Content answers go through
 * Complete.
 */
#include "desktop/headless/headless_desktop.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "base/log.h"
#include "base/text.h"
#include "desktop/chords.h"
#include "desktop/headless/headless_scene.h"
#include "desktop/headless/headless_stream.h"

namespace desktop {

// New is the only way to construct a desktop, because CreateStream calls shared_from_this, which
// needs a shared_ptr owner. make_shared cannot reach the private constructor.
std::shared_ptr<HeadlessDesktop> HeadlessDesktop::New(HeadlessConfig config) {
  return std::shared_ptr<HeadlessDesktop>(new HeadlessDesktop(std::move(config)));
}

HeadlessDesktop::HeadlessDesktop(HeadlessConfig config) : config_(std::move(config)) {
  // Displays built in code may leave pixel sizes at 0. Filling them here, as SetDisplays also
  // does, gives every stored display a pixel size.
  FillPixelSize(config_.displays);
}

HeadlessDesktop::~HeadlessDesktop() = default;

std::vector<Display> HeadlessDesktop::Displays() {
  std::lock_guard lock(mu_);
  return config_.displays;
}

// The caller must hold mu_. Applications are the configured list plus each listed window's owner
// that is not already present, compared with ==. Owners of windows skipped by on_screen_only are
// not added.
ShareableContent HeadlessDesktop::ContentLocked(bool on_screen_only) const {
  ShareableContent c;
  c.displays = config_.displays;
  c.applications = config_.applications;
  for (const auto& w : config_.windows) {
    if (on_screen_only && !w.on_screen) continue;
    c.windows.push_back(w);
    if (w.owner &&
        std::find(c.applications.begin(), c.applications.end(), *w.owner) == c.applications.end())
      c.applications.push_back(*w.owner);
  }
  return c;
}

void HeadlessDesktop::GetShareableContent(bool on_screen_only, ContentCompletion done) {
  base::Result<ShareableContent> result;
  {
    std::lock_guard lock(mu_);
    // Each failure uses up one count, so FailNextContent(2) fails exactly the next two requests.
    // Failures are still delivered through Complete, so a lost content completion swallows them
    // too.
    if (content_failures_ > 0) {
      --content_failures_;
      result = base::Fail(base::Error("headless: shareable content is unavailable"));
    } else {
      result = ContentLocked(on_screen_only);
    }
  }
  // Called after the lock is released, because Complete locks mu_ itself and std::mutex is not
  // recursive.
  Complete(&LostCompletions::content, std::move(done), std::move(result));
}

std::unique_ptr<Stream> HeadlessDesktop::CreateStream(ContentFilter filter,
                                                      StreamConfiguration config) {
  // The stream holds a shared reference to this desktop, which keeps the desktop alive while the
  // stream exists.
  return std::make_unique<HeadlessStream>(shared_from_this(), std::move(filter), config);
}

void HeadlessDesktop::RenderInto(const ContentFilter& filter, int32_t width, int32_t height,
                                 bool shows_cursor, std::vector<uint8_t>& out) {
  // resize keeps the existing allocation when its capacity is already enough, so repeated renders
  // at one size do not reallocate.
  out.resize(static_cast<size_t>(width) * height * 4);
  RenderInto(filter, width, height, shows_cursor, out.data());
}

void HeadlessDesktop::RenderInto(const ContentFilter& filter, int32_t width, int32_t height,
                                 bool shows_cursor, uint8_t* out) {
  DrawAll(SceneOf(filter, width, height, shows_cursor), out);
}

HeadlessScene HeadlessDesktop::SceneOf(const ContentFilter& filter, int32_t width, int32_t height,
                                       bool shows_cursor) {
  HeadlessScene scene{.width = width, .height = height};
  std::chrono::system_clock::time_point now;
  {
    std::lock_guard lock(mu_);
    // Without a display whose id matches filter.display_id, the first display is used, or the
    // default one when none is configured. With duplicate ids the last match wins.
    Display display =
        config_.displays.empty() ? HeadlessConfig::DefaultDisplay() : config_.displays[0];
    for (const auto& d : config_.displays)
      if (d.id == filter.display_id) display = d;
    scene.bounds = display.bounds;
    // config_.windows is ordered front to back. Reversing it here lets Draw paint front windows
    // over back ones.
    for (auto it = config_.windows.rbegin(); it != config_.windows.rend(); ++it)  // back to front
      if (it->on_screen && Included(filter, *it))
        scene.windows.push_back({.id = it->id, .frame = it->frame, .title = it->title});
    if (shows_cursor) scene.pointer = config_.pointer;
    // The clock callback runs while mu_ is held, so it must not call back into this desktop.
    now = config_.clock ? config_.clock() : std::chrono::system_clock::now();
  }
  // UTC time, so the picture is the same everywhere.
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // Only whole seconds are shown, so the clock text, and with it the scene, changes at most once a
  // second. For example, 3723 s past midnight UTC gives "01:02:03 UTC".
  gmtime_r(&t, &tm);
  scene.clock = fmt::format("{:02}:{:02}:{:02} UTC", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return scene;
}

Image HeadlessDesktop::Render(const ContentFilter& filter, int32_t width, int32_t height,
                              bool shows_cursor) {
  Image img{.width = width, .height = height, .bytes_per_row = static_cast<size_t>(width) * 4};
  RenderInto(filter, width, height, shows_cursor, img.pixels);
  return img;
}

base::Result<Image> HeadlessDesktop::WindowListImage(Rect rect) {
  std::vector<Display> displays = Displays();
  if (displays.empty()) return base::Fail(base::Error("window list image: no display"));
  Display d = displays[0];
  for (const auto& c : displays)
    if (c.bounds.Contains({rect.x, rect.y})) d = c;
  // Renders the whole display at its pixel size without the pointer, then crops the result.
  Image full = Render(ContentFilter{.display_id = d.id}, d.pixel_width, d.pixel_height, false);
  const double s = d.scale;
  // Coordinates are taken relative to the display's origin and scaled, so x = 110 on a display at
  // x = 100 with scale 2 gives column 20. Clamping crops a partly off-display rectangle to what
  // lies on the display.
  int32_t x0 = std::clamp<int32_t>(std::lround((rect.x - d.bounds.x) * s), 0, full.width);
  int32_t y0 = std::clamp<int32_t>(std::lround((rect.y - d.bounds.y) * s), 0, full.height);
  int32_t x1 =
      std::clamp<int32_t>(std::lround((rect.x + rect.width - d.bounds.x) * s), 0, full.width);
  int32_t y1 =
      std::clamp<int32_t>(std::lround((rect.y + rect.height - d.bounds.y) * s), 0, full.height);
  // A rectangle wholly off the display clamps to zero width or height and fails here.
  if (x1 <= x0 || y1 <= y0) return base::Fail(base::Error("window list image: empty rectangle"));
  Image out{.width = x1 - x0, .height = y1 - y0, .bytes_per_row = static_cast<size_t>(x1 - x0) * 4};
  out.pixels.resize(out.bytes_per_row * out.height);
  // Copies the crop row by row, since rows of the full image are full.bytes_per_row apart.
  for (int32_t row = 0; row < out.height; ++row)
    std::copy_n(full.pixels.data() + (y0 + row) * full.bytes_per_row + x0 * 4, out.bytes_per_row,
                out.pixels.data() + row * out.bytes_per_row);
  return out;
}

base::Result<void> HeadlessDesktop::PostEvent(const Event& posted) {
  std::lock_guard lock(mu_);
  Event event = posted;
  switch (event.type) {
    case EventType::kKeyDown:
    case EventType::kKeyUp:
      // Recorded as posted: a key asked for by its macOS code is the key X would press.
      if (event.keysym == 0 && event.unicode.empty())
        event.keysym = PostedKeySym(event.key_code).value_or(0);
      break;
    case EventType::kLeftMouseDown:
    case EventType::kLeftMouseUp:
    case EventType::kRightMouseDown:
    case EventType::kRightMouseUp:
    case EventType::kMouseMoved:
    case EventType::kLeftMouseDragged:
    case EventType::kRightMouseDragged:
    case EventType::kOtherMouseDown:
    case EventType::kOtherMouseUp:
    case EventType::kOtherMouseDragged: {
      // The event happens where the pointer can be: on a display.
      std::vector<Rect> screens;
      for (const Display& d : config_.displays) screens.push_back(d.bounds);
      // The location is clamped against every display's bounds and becomes the new pointer
      // position. The next scene drawn with a cursor shows it there.
      event.location = ClampToScreens(event.location, screens);
      config_.pointer = event.location;
      break;
    }
    default:
      break;
  }
  // Every event of any type is recorded after these adjustments, together with the steady-clock
  // time it was posted.
  events_.push_back({std::move(event), std::chrono::steady_clock::now()});
  return base::Ok();
}

Point HeadlessDesktop::PointerLocation() {
  std::lock_guard lock(mu_);
  return config_.pointer;
}

bool HeadlessDesktop::PreflightScreenCaptureAccess() {
  std::lock_guard lock(mu_);
  return config_.screen_capture_granted;
}

bool HeadlessDesktop::RequestScreenCaptureAccess() {
  std::lock_guard lock(mu_);
  ++screen_capture_requests_;
  // Every request is counted. With grant_screen_capture_on_request set, the grant turns on and
  // stays on.
  if (config_.grant_screen_capture_on_request) config_.screen_capture_granted = true;
  return config_.screen_capture_granted;
}

bool HeadlessDesktop::AccessibilityTrusted() {
  std::lock_guard lock(mu_);
  return config_.accessibility_granted;
}

std::optional<int32_t> HeadlessDesktop::FocusedApplicationPID() {
  std::lock_guard lock(mu_);
  return config_.focused_pid;
}

std::optional<AccessibilityReply> HeadlessDesktop::FocusedAppAccessibility() {
  std::lock_guard lock(mu_);
  // A configured raw reply takes precedence. Otherwise the focused elements are serialised with
  // status 0, even when the list is empty or no pid is focused.
  if (config_.accessibility_reply) return config_.accessibility_reply;
  return AccessibilityReply{.status = 0, .json = ElementsJSON(config_.focused_elements)};
}

base::Result<void> HeadlessDesktop::OpenURL(std::string_view url) {
  {
    std::lock_guard lock(mu_);
    urls_.emplace_back(url);
  }
  // There is no browser to open it in; the line tells the person where to look.
  base::Logf("[Desktop] Headless desktop, not opened: {}", base::Quote(url));
  return base::Ok();
}

void HeadlessDesktop::ShowDialog(const Dialog& dialog) {
  {
    std::lock_guard lock(mu_);
    dialogs_.push_back(dialog);
  }
  // Nobody can dismiss a dialog here: the text goes to standard error and nothing waits.
  fmt::print(stderr, "{}\n{}\n", dialog.title, dialog.message);
}

void HeadlessDesktop::SetDisplays(std::vector<Display> displays) {
  // Pixel sizes are filled on the caller's own copy, before the lock is taken.
  FillPixelSize(displays);
  std::lock_guard lock(mu_);
  config_.displays = std::move(displays);
}

void HeadlessDesktop::SetWindows(std::vector<Window> windows) {
  std::lock_guard lock(mu_);
  config_.windows = std::move(windows);
}

void HeadlessDesktop::SetApplications(std::vector<Application> applications) {
  std::lock_guard lock(mu_);
  config_.applications = std::move(applications);
}

void HeadlessDesktop::SetGrants(bool screen_capture, bool accessibility) {
  std::lock_guard lock(mu_);
  config_.screen_capture_granted = screen_capture;
  config_.accessibility_granted = accessibility;
}

void HeadlessDesktop::SetFocusedElements(std::optional<int32_t> pid,
                                         std::vector<AXElement> elements) {
  std::lock_guard lock(mu_);
  config_.focused_pid = pid;
  config_.focused_elements = std::move(elements);
}

void HeadlessDesktop::SetAccessibilityReply(std::optional<AccessibilityReply> reply) {
  std::lock_guard lock(mu_);
  config_.accessibility_reply = std::move(reply);
}

void HeadlessDesktop::SetClock(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard lock(mu_);
  config_.clock = std::move(clock);
}

void HeadlessDesktop::FailNextContent(int count) {
  std::lock_guard lock(mu_);
  // Replaces any remaining count instead of adding to it; 0 or a negative count stops the
  // failures.
  content_failures_ = count;
}

void HeadlessDesktop::SetAddOutputFails(bool fails) {
  std::lock_guard lock(mu_);
  add_output_fails_ = fails;
}

void HeadlessDesktop::SetStartFails(bool fails) {
  std::lock_guard lock(mu_);
  start_fails_ = fails;
}

void HeadlessDesktop::SetFilterUpdateFails(bool fails) {
  std::lock_guard lock(mu_);
  filter_update_fails_ = fails;
}

void HeadlessDesktop::SetLostCompletions(LostCompletions lost) {
  std::lock_guard lock(mu_);
  lost_ = lost;
}

std::vector<RecordedEvent> HeadlessDesktop::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

void HeadlessDesktop::ClearEvents() {
  std::lock_guard lock(mu_);
  events_.clear();
}

std::vector<std::string> HeadlessDesktop::OpenedURLs() const {
  std::lock_guard lock(mu_);
  return urls_;
}

std::vector<Dialog> HeadlessDesktop::Dialogs() const {
  std::lock_guard lock(mu_);
  return dialogs_;
}

int HeadlessDesktop::ScreenCaptureRequests() const {
  std::lock_guard lock(mu_);
  return screen_capture_requests_;
}

std::vector<ContentFilter> HeadlessDesktop::AppliedFilters() const {
  std::lock_guard lock(mu_);
  return filters_;
}

int HeadlessDesktop::RunningStreams() const {
  std::lock_guard lock(mu_);
  return running_streams_;
}

void HeadlessDesktop::StreamStarted(const ContentFilter& filter) {
  std::lock_guard lock(mu_);
  filters_.push_back(filter);
  // Filters are appended both at start and on each accepted update, so AppliedFilters returns the
  // full history in order.
  ++running_streams_;
}

void HeadlessDesktop::StreamStopped() {
  std::lock_guard lock(mu_);
  --running_streams_;
}

base::Result<void> HeadlessDesktop::FilterUpdated(const ContentFilter& filter) {
  std::lock_guard lock(mu_);
  // A refused update is not recorded in filters_.
  if (filter_update_fails_)
    return base::Fail(base::Error("headless: the filter update was refused"));
  filters_.push_back(filter);
  return base::Ok();
}

}  // namespace desktop
