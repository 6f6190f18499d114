#include "desktop/headless/headless_desktop.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/stop_signal.h"
#include "base/text.h"
#include "base/ticker.h"
#include "desktop/damage_grid.h"
#include "desktop/headless/canvas.h"
#include "desktop/sample_pool.h"

namespace desktop {
namespace {

using Clock = std::chrono::steady_clock;

void FillPixelSize(std::vector<Display>& displays) {
  for (auto& d : displays) {
    if (d.pixel_width == 0) d.pixel_width = static_cast<int32_t>(d.bounds.width * d.scale);
    if (d.pixel_height == 0) d.pixel_height = static_cast<int32_t>(d.bounds.height * d.scale);
  }
}

// A stable colour for a window, neither too dark nor too light.
uint32_t WindowColour(uint32_t id) {
  uint32_t h = id * 2654435761u;
  auto c = [&](int shift) { return 0x50u + ((h >> shift) & 0x7F); };
  return c(24) << 16 | c(12) << 8 | c(4);
}

bool Included(const ContentFilter& f, const Window& w) {
  if (std::find(f.excepted_windows.begin(), f.excepted_windows.end(), w.id) !=
      f.excepted_windows.end())
    return false;
  if (f.included_applications.empty() || !w.owner) return true;
  return std::any_of(f.included_applications.begin(), f.included_applications.end(),
                     [&](const Application& a) { return a.bundle_id == w.owner->bundle_id; });
}

}  // namespace

// What the picture of a display shows: two equal scenes are the same pixels.
struct HeadlessScene {
  struct Shown {
    uint32_t id = 0;
    Rect frame{};
    std::string title{};
    friend bool operator==(const Shown&, const Shown&) = default;
  };
  int32_t width = 0;
  int32_t height = 0;
  Rect bounds{};                   // of the display, in points
  std::vector<Shown> windows{};    // back to front
  std::optional<Point> pointer{};  // when drawn
  std::string clock{};
  friend bool operator==(const HeadlessScene&, const HeadlessScene&) = default;
};

namespace {

// Where a scene's parts lie in its pixels; the picture may be scaled to any size.
struct Layout {
  explicit Layout(const HeadlessScene& s)
      : scene(s),
        sx(s.bounds.width > 0 ? s.width / s.bounds.width : 1),
        sy(s.bounds.height > 0 ? s.height / s.bounds.height : 1),
        dot(std::max<int32_t>(1, static_cast<int32_t>(std::lround(2 * sy)))),
        strip(static_cast<int32_t>(std::lround(20 * sy))),
        pointer_size(static_cast<int32_t>(std::lround(18 * sy))) {}
  int32_t X(double v) const { return static_cast<int32_t>(std::lround((v - scene.bounds.x) * sx)); }
  int32_t Y(double v) const { return static_cast<int32_t>(std::lround((v - scene.bounds.y) * sy)); }
  Rect ClockStrip() const {
    return {0, double(scene.height - strip), double(scene.width), double(strip)};
  }
  Rect Pointer(Point p) const {
    return {double(X(p.x)), double(Y(p.y)), double(pointer_size * 2 / 3 + 1), double(pointer_size)};
  }

  const HeadlessScene& scene;
  double sx, sy;
  int32_t dot, strip, pointer_size;
};

// Draws the part of `scene` inside `clip` (whole pixels) into `out`, rows width × 4 apart.
void Draw(const HeadlessScene& scene, uint8_t* out, const Rect& clip) {
  Canvas canvas(out, scene.width, scene.height, static_cast<size_t>(scene.width) * 4);
  canvas.Clip(static_cast<int32_t>(clip.x), static_cast<int32_t>(clip.y),
              static_cast<int32_t>(clip.x + clip.width),
              static_cast<int32_t>(clip.y + clip.height));
  canvas.FillGradient(0x1F3A5F, 0x0B1526);
  const Layout at(scene);
  for (const auto& w : scene.windows) {
    int32_t x = at.X(w.frame.x), y = at.Y(w.frame.y);
    int32_t wd = at.X(w.frame.x + w.frame.width) - x, ht = at.Y(w.frame.y + w.frame.height) - y;
    canvas.FillRect(x, y, wd, ht, WindowColour(w.id));
    int32_t bar = std::min(ht, static_cast<int32_t>(std::lround(22 * at.sy)));
    canvas.FillRect(x, y, wd, bar, 0x2B2B2B);
    canvas.DrawText(x + 4 * at.dot, y + (bar - 7 * at.dot) / 2, at.dot, w.title, 0xF0F0F0, x + wd);
  }
  // The clock strip along the bottom.
  const Rect strip = at.ClockStrip();
  canvas.FillRect(0, static_cast<int32_t>(strip.y), scene.width, at.strip, 0x101010);
  canvas.DrawText(4 * at.dot, static_cast<int32_t>(strip.y) + (at.strip - 7 * at.dot) / 2, at.dot,
                  scene.clock, 0x9FE870, scene.width);
  if (scene.pointer)
    canvas.DrawPointer(at.X(scene.pointer->x), at.Y(scene.pointer->y), at.pointer_size);
}

void DrawAll(const HeadlessScene& scene, uint8_t* out) {
  Draw(scene, out, {0, 0, double(scene.width), double(scene.height)});
}

// Where `now` differs from `before`; nothing when it may differ everywhere.
std::optional<std::vector<Rect>> Differences(const HeadlessScene& before,
                                             const HeadlessScene& now) {
  if (before.width != now.width || before.height != now.height || before.bounds != now.bounds ||
      before.windows != now.windows)
    return std::nullopt;
  std::vector<Rect> out;
  if (before.clock != now.clock) out.push_back(Layout(now).ClockStrip());
  if (before.pointer != now.pointer) {
    if (before.pointer) out.push_back(Layout(before).Pointer(*before.pointer));
    if (now.pointer) out.push_back(Layout(now).Pointer(*now.pointer));
  }
  return out;
}

}  // namespace

// The stream of a headless display: a thread that draws the picture every interval and
// hands it to the output queue. Thread-safe.
class HeadlessStream : public Stream {
 public:
  HeadlessStream(std::shared_ptr<HeadlessDesktop> desktop, ContentFilter filter,
                 StreamConfiguration config)
      : desktop_(std::move(desktop)), filter_(std::move(filter)), config_(config) {}
  ~HeadlessStream() override { StopThread(); }

  base::Result<void> AddStreamOutput(SampleHandler handler,
                                     std::shared_ptr<DispatchQueue> queue) override {
    {
      std::lock_guard lock(desktop_->mu_);
      if (desktop_->add_output_fails_)
        return base::Fail(base::Error("headless: the stream output could not be attached"));
    }
    if (!handler || !queue)
      return base::Fail(base::Error("stream output needs a handler and a queue"));
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
    queue_ = std::move(queue);
    return base::Ok();
  }

  void StartCapture(Completion done) override {
    base::Result<void> result = Start();
    desktop_->Complete(&LostCompletions::start, std::move(done), result);
  }

  void StopCapture(Completion done) override {
    StopThread();
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(desktop_->mu_);
      if (desktop_->lost_.stop) return;
      delay = desktop_->config_.stream_stop_delay;
    }
    desktop_->completions_.Async([done = std::move(done), delay] {
      std::this_thread::sleep_for(delay);
      done(base::Ok());
    });
  }

  void UpdateContentFilter(ContentFilter filter, Completion done) override {
    base::Result<void> result = desktop_->FilterUpdated(filter);
    if (result) {
      std::lock_guard lock(mu_);
      filter_ = std::move(filter);
    }
    desktop_->Complete(&LostCompletions::filter_update, std::move(done), result);
  }

 private:
  base::Result<void> Start() {
    {
      std::lock_guard lock(desktop_->mu_);
      if (desktop_->start_fails_)
        return base::Fail(base::Error("headless: the stream could not be started"));
    }
    std::lock_guard lock(mu_);
    if (thread_.joinable()) return base::Ok();
    stop_ = std::make_shared<base::StopSignal>();
    desktop_->StreamStarted(filter_);
    thread_ = std::thread([this, stop = stop_] { Run(*stop); });
    return base::Ok();
  }

  void StopThread() {
    std::thread t;
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) return;
      stop_->Raise();
      t = std::move(thread_);
    }
    t.join();
    desktop_->StreamStopped();
  }

  void Run(const base::StopSignal& stop) {
    auto interval = config_.minimum_frame_interval;
    if (interval <= std::chrono::nanoseconds::zero())
      interval = std::chrono::nanoseconds(16'666'667);
    base::Ticker ticker(interval);
    do {
      Produce();
    } while (ticker.Wait(stop));
  }

  // One sample into a free buffer of the pool; none free means the queue is full.
  void Produce() {
    ContentFilter filter;
    SampleHandler handler;
    std::shared_ptr<DispatchQueue> queue;
    {
      std::lock_guard lock(mu_);
      filter = filter_;
      handler = handler_;
      queue = queue_;
    }
    if (!handler) return;
    auto [width, height] = PixelSize(filter.display_id);
    if (width <= 0 || height <= 0) return;
    // Samples queued and not yet handled are bounded; buffers held after that are not.
    if (*in_flight_ >= std::max(config_.queue_depth, 1)) return;
    const size_t row = static_cast<size_t>(width) * 4;
    auto buffer = pool_->Take(row * static_cast<size_t>(height));
    if (!buffer) return;
    HeadlessScene scene = desktop_->SceneOf(filter, width, height, config_.shows_cursor);
    // Only what differs from the scene the buffer holds is drawn again.
    const HeadlessScene* held = nullptr;
    for (const auto& [number, s] : recent_)
      if (number == buffer->content) held = &s;
    auto redraw = held ? Differences(*held, scene) : std::nullopt;
    if (redraw) {
      for (const Rect& r : *redraw) Draw(scene, buffer->data(), r);
    } else {
      DrawAll(scene, buffer->data());
    }
    // What differs from the last sample.
    if (!changed_ || changed_->Width() != width || changed_->Height() != height)
      changed_.emplace(width, height);
    auto since_last = recent_.empty() ? std::nullopt : Differences(recent_.back().second, scene);
    if (since_last) {
      for (const Rect& r : *since_last) changed_->Add(r);
    } else {
      changed_->AddAll();
    }
    DamageGrid::Changes changes = changed_->Take();
    buffer->content = ++samples_;
    recent_.emplace_back(samples_, std::move(scene));
    if (recent_.size() > kRecentScenes) recent_.pop_front();
    ++*in_flight_;
    queue->Async([handler = std::move(handler), buffer, width, height, changes = std::move(changes),
                  in_flight = in_flight_]() mutable {
      handler(PixelBuffer{.width = width,
                          .height = height,
                          .bytes_per_row = static_cast<size_t>(width) * 4,
                          .base_address = buffer->data(),
                          .owner = buffer,
                          .all_rows_changed = changes.all,
                          .changed_rows = std::move(changes.rows),
                          .changed_tiles = std::move(changes.tiles)});
      --*in_flight;
    });
  }

  std::pair<int32_t, int32_t> PixelSize(uint32_t display_id) {
    if (config_.width > 0 && config_.height > 0) return {config_.width, config_.height};
    for (const auto& d : desktop_->Displays())
      if (d.id == display_id) return {d.pixel_width, d.pixel_height};
    return {0, 0};
  }

  const std::shared_ptr<HeadlessDesktop> desktop_;
  std::mutex mu_;
  ContentFilter filter_;
  const StreamConfiguration config_;
  SampleHandler handler_;
  std::shared_ptr<DispatchQueue> queue_;
  std::shared_ptr<base::StopSignal> stop_;
  std::thread thread_;
  const std::shared_ptr<SamplePool> pool_ = SamplePool::New();
  // Samples queued whose handler has not run yet.
  const std::shared_ptr<std::atomic<int>> in_flight_ = std::make_shared<std::atomic<int>>(0);
  // Only the stream thread uses what follows: the scenes of the last samples, by number
  // (a buffer's content is one), and what changed since the last sample.
  static constexpr size_t kRecentScenes = 8;
  std::deque<std::pair<uint64_t, HeadlessScene>> recent_;
  uint64_t samples_ = 0;
  std::optional<DamageGrid> changed_;
};

std::shared_ptr<HeadlessDesktop> HeadlessDesktop::New(HeadlessConfig config) {
  return std::shared_ptr<HeadlessDesktop>(new HeadlessDesktop(std::move(config)));
}

HeadlessDesktop::HeadlessDesktop(HeadlessConfig config) : config_(std::move(config)) {
  FillPixelSize(config_.displays);
}

HeadlessDesktop::~HeadlessDesktop() = default;

std::vector<Display> HeadlessDesktop::Displays() {
  std::lock_guard lock(mu_);
  return config_.displays;
}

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
    if (content_failures_ > 0) {
      --content_failures_;
      result = base::Fail(base::Error("headless: shareable content is unavailable"));
    } else {
      result = ContentLocked(on_screen_only);
    }
  }
  Complete(&LostCompletions::content, std::move(done), std::move(result));
}

template <typename Done, typename Answer>
void HeadlessDesktop::Complete(bool LostCompletions::*kind, Done done, Answer answer) {
  {
    std::lock_guard lock(mu_);
    if (lost_.*kind) return;
  }
  completions_.Async(
      [done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
}

std::unique_ptr<Stream> HeadlessDesktop::CreateStream(ContentFilter filter,
                                                      StreamConfiguration config) {
  return std::make_unique<HeadlessStream>(shared_from_this(), std::move(filter), config);
}

void HeadlessDesktop::RenderInto(const ContentFilter& filter, int32_t width, int32_t height,
                                 bool shows_cursor, std::vector<uint8_t>& out) {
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
    Display display =
        config_.displays.empty() ? HeadlessConfig::DefaultDisplay() : config_.displays[0];
    for (const auto& d : config_.displays)
      if (d.id == filter.display_id) display = d;
    scene.bounds = display.bounds;
    for (auto it = config_.windows.rbegin(); it != config_.windows.rend(); ++it)  // back to front
      if (it->on_screen && Included(filter, *it))
        scene.windows.push_back({.id = it->id, .frame = it->frame, .title = it->title});
    if (shows_cursor) scene.pointer = config_.pointer;
    now = config_.clock ? config_.clock() : std::chrono::system_clock::now();
  }
  // UTC time, so the picture is the same everywhere.
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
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
  Image full = Render(ContentFilter{.display_id = d.id}, d.pixel_width, d.pixel_height, false);
  const double s = d.scale;
  int32_t x0 = std::clamp<int32_t>(std::lround((rect.x - d.bounds.x) * s), 0, full.width);
  int32_t y0 = std::clamp<int32_t>(std::lround((rect.y - d.bounds.y) * s), 0, full.height);
  int32_t x1 =
      std::clamp<int32_t>(std::lround((rect.x + rect.width - d.bounds.x) * s), 0, full.width);
  int32_t y1 =
      std::clamp<int32_t>(std::lround((rect.y + rect.height - d.bounds.y) * s), 0, full.height);
  if (x1 <= x0 || y1 <= y0) return base::Fail(base::Error("window list image: empty rectangle"));
  Image out{.width = x1 - x0, .height = y1 - y0, .bytes_per_row = static_cast<size_t>(x1 - x0) * 4};
  out.pixels.resize(out.bytes_per_row * out.height);
  for (int32_t row = 0; row < out.height; ++row)
    std::copy_n(full.pixels.data() + (y0 + row) * full.bytes_per_row + x0 * 4, out.bytes_per_row,
                out.pixels.data() + row * out.bytes_per_row);
  return out;
}

void HeadlessDesktop::PostEvent(const Event& posted) {
  std::lock_guard lock(mu_);
  Event event = posted;
  switch (event.type) {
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
      event.location = ClampToScreens(event.location, screens);
      config_.pointer = event.location;
      break;
    }
    default:
      break;
  }
  events_.push_back({std::move(event), Clock::now()});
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
  ++running_streams_;
}

void HeadlessDesktop::StreamStopped() {
  std::lock_guard lock(mu_);
  --running_streams_;
}

base::Result<void> HeadlessDesktop::FilterUpdated(const ContentFilter& filter) {
  std::lock_guard lock(mu_);
  if (filter_update_fails_)
    return base::Fail(base::Error("headless: the filter update was refused"));
  filters_.push_back(filter);
  return base::Ok();
}

base::Result<HeadlessConfig> HeadlessConfigFromJSON(std::string_view text) {
  using nlohmann::json;
  HeadlessConfig config;
  try {
    json j = json::parse(text);
    if (!j.is_object()) return base::Fail(base::Error("PELKO_HEADLESS: not a JSON object"));
    if (j.contains("displays")) {
      config.displays.clear();
      uint32_t next_id = 1;
      for (const auto& d : j.at("displays")) {
        Display disp;
        disp.id = d.value("id", next_id);
        next_id = disp.id + 1;
        disp.bounds = {d.value("x", 0.0), d.value("y", 0.0), d.at("width").get<double>(),
                       d.at("height").get<double>()};
        disp.scale = d.value("scale", 1.0);
        disp.refresh_rate_hz = d.value("refresh_hz", 60.0);
        if (disp.bounds.width <= 0 || disp.bounds.height <= 0 || disp.scale <= 0 ||
            disp.bounds.width * disp.scale > 16384 || disp.bounds.height * disp.scale > 16384)
          return base::Fail(base::Error("PELKO_HEADLESS: display size out of range"));
        config.displays.push_back(disp);
      }
      if (config.displays.empty())
        return base::Fail(base::Error("PELKO_HEADLESS: at least one display is needed"));
    }
    for (const auto& w : j.value("windows", json::array())) {
      Window win;
      win.id = w.at("id").get<uint32_t>();
      win.title = w.value("title", "");
      win.frame = {w.value("x", 0.0), w.value("y", 0.0), w.value("width", 400.0),
                   w.value("height", 300.0)};
      win.on_screen = w.value("on_screen", true);
      win.layer = w.value("layer", 0);
      if (w.contains("app") || w.contains("bundle_id"))
        win.owner = Application{w.value("app", ""), w.value("bundle_id", ""), w.value("pid", 0)};
      config.windows.push_back(std::move(win));
    }
    config.screen_capture_granted = j.value("screen_capture", true);
    config.accessibility_granted = j.value("accessibility", true);
    config.stream_stop_delay = std::chrono::milliseconds(j.value("stream_stop_delay_ms", 0));
  } catch (const json::exception& e) {
    return base::Fail(base::Errorf("PELKO_HEADLESS: {}", e.what()));
  }
  FillPixelSize(config.displays);
  return config;
}

}  // namespace desktop
