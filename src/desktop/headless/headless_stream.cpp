/*
 * Runs a capture thread that, on each tick, draws the headless desktop's scene for the current
 * filter into a pooled buffer and hands it to the output with what changed since the last sample.
 * Start creates the thread with a fresh stop signal under mu_. StopThread raises that signal,
 * joins the thread outside the lock, and then tells the desktop. Produce copies the filter,
 * handler and queue under mu_, so a filter update or a new output may land while a picture is
 * drawn. A reused buffer's scene is found in recent_ by its content number, and only the
 * differences from that scene are drawn again.
 */
#include "desktop/headless/headless_stream.h"

#include <algorithm>
#include <chrono>

#include "base/thread.h"
#include "base/ticker.h"

namespace desktop {
namespace {

// A picture is drawn this many rows at a time, and a stop is looked at between them: a
// large one drawn on a busy core takes seconds.
constexpr double kBandRows = 64;

// Draws `area` of `scene` band by band; false when a stop came first.
bool DrawUnlessStopped(const HeadlessScene& scene, uint8_t* out, const Rect& area,
                       const base::StopSignal& stop) {
  // Example: area.y 0 and height 150 give bands 0–64, 64–128 and 128–150, the last one cut by min
  // to 22 rows. The stop is checked before each band.
  const double end = area.y + area.height;
  for (double y = area.y; y < end; y += kBandRows) {
    if (stop.Raised()) return false;
    Draw(scene, out, {area.x, y, area.width, std::min(kBandRows, end - y)});
  }
  return true;
}

}  // namespace

// Sample numbers start at first_sample_number, and the hand-off's queue bound is the configured
// queue_depth.
HeadlessStream::HeadlessStream(std::shared_ptr<HeadlessDesktop> desktop, ContentFilter filter,
                               StreamConfiguration config)
    : desktop_(std::move(desktop)),
      filter_(std::move(filter)),
      config_(config),
      hand_off_(config.queue_depth),
      next_(config.first_sample_number) {}

// Joins the thread before any member goes, so Run never touches a destroyed member.
HeadlessStream::~HeadlessStream() { StopThread(); }

base::Result<void> HeadlessStream::AddStreamOutput(SampleHandler handler,
                                                   std::shared_ptr<DispatchQueue> queue) {
  {
    std::lock_guard lock(desktop_->mu_);
    // Checked before the arguments, so a configured failure is reported even for a null handler or
    // queue.
    if (desktop_->add_output_fails_)
      return base::Fail(base::Error("headless: the stream output could not be attached"));
  }
  if (!handler || !queue)
    return base::Fail(base::Error("stream output needs a handler and a queue"));
  // The same mutex that Produce copies handler_ and queue_ under.
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
  queue_ = std::move(queue);
  return base::Ok();
}

void HeadlessStream::StartCapture(Completion done) {
  base::Result<void> result = Start();
  desktop_->Complete(&LostCompletions::start, std::move(done), result);
}

void HeadlessStream::StopCapture(Completion done) {
  // The thread is joined first, so it cannot deliver one more sample after the queued ones are
  // dropped.
  StopThread();
  // What is still queued was made before the stop: it is not delivered after it.
  hand_off_.DropQueued();
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(desktop_->mu_);
    // When lost_.stop is set, `done` is never called.
    if (desktop_->lost_.stop) return;
    delay = desktop_->config_.stream_stop_delay;
  }
  // `done` runs on the desktop's completion queue after the configured delay, never on the
  // caller's thread.
  desktop_->completions_.Async([done = std::move(done), delay] {
    std::this_thread::sleep_for(delay);
    done(base::Ok());
  });
}

void HeadlessStream::UpdateContentFilter(ContentFilter filter, Completion done) {
  base::Result<void> result = desktop_->FilterUpdated(filter);
  // The filter is replaced only when the desktop accepts it; otherwise the old one goes on being
  // drawn. The result reaches `done` either way.
  if (result) {
    std::lock_guard lock(mu_);
    filter_ = std::move(filter);
  }
  desktop_->Complete(&LostCompletions::filter_update, std::move(done), result);
}

base::Result<void> HeadlessStream::Start() {
  {
    std::lock_guard lock(desktop_->mu_);
    if (desktop_->start_fails_)
      return base::Fail(base::Error("headless: the stream could not be started"));
  }
  std::lock_guard lock(mu_);
  // Already running: answers Ok and keeps the current thread.
  if (thread_.joinable()) return base::Ok();
  auto stop = std::make_shared<base::StopSignal>();
  auto thread = base::StartThread("headless stream", [this, stop] { Run(*stop); });
  if (!thread) return base::Fail(thread.error());
  // stop_ and thread_ change only once the thread has started; on failure the stream stays
  // stopped.
  stop_ = std::move(stop);
  thread_ = *std::move(thread);
  desktop_->StreamStarted(filter_);
  return base::Ok();
}

void HeadlessStream::StopThread() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    // Not running: returns without StreamStopped, so each StreamStopped follows a StreamStarted.
    if (!thread_.joinable()) return;
    stop_->Raise();
    t = std::move(thread_);
  }
  // Joined outside mu_: Produce takes mu_, so holding it here would wait on a thread that waits on
  // us.
  t.join();
  desktop_->StreamStopped();
}

void HeadlessStream::Run(const base::StopSignal& stop) {
  auto interval = config_.minimum_frame_interval;
  // A zero or negative interval becomes 16,666,667 ns, about 1/60 s.
  if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::nanoseconds(16'666'667);
  base::Ticker ticker(interval);
  // Samples of an earlier run may have been dropped at its stop: the first one of this
  // run shows everything.
  if (changed_) changed_->AddAll();
  // do-while: the first sample is made at once, before the first wait.
  do {
    Produce(stop);
  } while (ticker.Wait(stop));
}

void HeadlessStream::Produce(const base::StopSignal& stop) {
  ContentFilter filter;
  SampleHandler handler;
  std::shared_ptr<DispatchQueue> queue;
  {
    std::lock_guard lock(mu_);
    filter = filter_;
    handler = handler_;
    queue = queue_;
  }
  // No output attached yet: the tick produces nothing.
  if (!handler || !queue) return;
  auto [width, height] = PixelSize(filter.display_id);
  // An unknown display gives 0 × 0 and skips the tick.
  if (width <= 0 || height <= 0) return;
  const size_t row = static_cast<size_t>(width) * 4;
  // Null while queue_depth samples wait or when there is no memory; this tick is skipped, not
  // retried.
  auto buffer = hand_off_.Take(row * static_cast<size_t>(height));
  if (!buffer) return;
  HeadlessScene scene = desktop_->SceneOf(filter, width, height, config_.shows_cursor);
  // Only what differs from the scene the buffer holds is drawn again.
  const HeadlessScene* held = nullptr;
  for (const auto& [number, s] : recent_)
    if (number == buffer->content) held = &s;
  // Example: a buffer last filled more than kRecentScenes (8) samples ago has no scene in recent_,
  // so the whole picture is drawn.
  auto redraw = held ? Differences(*held, scene) : std::nullopt;
  if (!redraw) redraw = {{Rect{0, 0, double(width), double(height)}}};
  for (const Rect& r : *redraw) {
    if (!DrawUnlessStopped(scene, buffer->data(), r, stop)) {
      buffer->content = 0;  // partly drawn: it holds no scene
      return;
    }
  }
  // What differs from the last sample.
  if (!changed_ || changed_->Width() != width || changed_->Height() != height)
    changed_.emplace(width, height);
  // Compared with the last delivered scene, not the buffer's: consumers need the change from the
  // previous sample.
  auto since_last = recent_.empty() ? std::nullopt : Differences(recent_.back().second, scene);
  if (since_last) {
    for (const Rect& r : *since_last) changed_->Add(r);
  } else {
    changed_->AddAll();
  }
  DamageGrid::Changes changes = changed_->Take();
  // A number is used only once drawing is complete, so a picture cut short takes none.
  const uint64_t number = next_++;
  // A new size resets the book, so the next Mark marks every row and tile.
  if (versions_.Width() != width || versions_.Height() != height) versions_.Reset(width, height);
  versions_.Mark(number, changes);
  // Set only now, so a buffer cut off mid-draw is never matched in recent_.
  buffer->content = number;
  recent_.emplace_back(number, std::move(scene));
  if (recent_.size() > kRecentScenes) recent_.pop_front();
  hand_off_.Deliver(std::move(handler), *queue, std::move(buffer), width, height,
                    std::move(changes), versions_.Snapshot(number));
}

std::pair<int32_t, int32_t> HeadlessStream::PixelSize(uint32_t display_id) {
  // Both sizes must be positive to override the display's size: a width of 0 with a height of 720
  // falls back to the display.
  if (config_.width > 0 && config_.height > 0) return {config_.width, config_.height};
  for (const auto& d : desktop_->Displays())
    if (d.id == display_id) return {d.pixel_width, d.pixel_height};
  return {0, 0};
}

}  // namespace desktop
