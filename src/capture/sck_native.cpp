#include "capture/sck_native.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "capture/self_exclude_patterns.h"
#include "desktop/desktop.h"
#include "desktop/dispatch_queue.h"
#include "desktop/version_book.h"

namespace capture {
namespace {

// One sample held by the slot and by whoever it was handed out to. The platform's buffer is
// shared, not copied: the stream writes no buffer again while anyone holds it.
struct Sample {
  std::shared_ptr<const void> owner;  // the platform's buffer, or a copy of our own
  const uint8_t* pixels = nullptr;
};

// The display values (written only by discovery, read by the getters without a lock) and
// the latest-frame slot (everything from pixels on, only under `mutex`).
struct SCKState {
  std::atomic<int32_t> displayWidth = 0;
  std::atomic<int32_t> displayHeight = 0;
  std::atomic<double> scaleFactor = 2.0;
  std::atomic<uint32_t> displayID = 0;
  std::atomic<int32_t> refreshRateHz = 60;

  std::mutex mutex;
  std::condition_variable arrived;  // a sample came, or the stream stops
  bool streaming = false;           // between a successful stream start and its stop
  std::shared_ptr<const Sample> pixels;
  // The change numbers of the sample in the slot: the stream's own, whose sample numbers
  // are our frame numbers (the stream starts where frameNo goes on), or for a stream that
  // keeps none, numbers kept here from what its samples say changed.
  std::shared_ptr<const desktop::SampleVersions> versions;
  desktop::VersionBook book;
  bool bookBehind = true;  // the book missed samples: it starts afresh
  int32_t frameWidth = 0;
  int32_t frameHeight = 0;
  int32_t frameBytesPerRow = 0;
  uint64_t frameNo = 0;
  int32_t hasNewFrame = 0;
};

// Receives the stream's samples on the serial queue and copies each into the slot.
class SCKFrameHandler {
 public:
  void DidOutputSample(const desktop::PixelBuffer& sample);
};

// The process-wide state. The members are declared so that the stream goes before the
// queue it delivers on, and both before the slot their blocks write.
struct Native {
  SCKState sck;
  // Samples handed out by sck_get_frame and not yet given back with sck_free_buffer.
  std::mutex handedOutMu;
  std::unordered_multimap<const uint8_t*, std::shared_ptr<const Sample>> handedOut;
  std::mutex contentMu;  // the content lock
  std::optional<desktop::ShareableContent> content;
  std::optional<desktop::Display> display;
  std::shared_ptr<desktop::DispatchQueue> queue;
  std::shared_ptr<SCKFrameHandler> handler;
  // Shared with a filter rebuild that may outlive its caller's wait.
  std::shared_ptr<desktop::Stream> stream;
};

Native& native() {
  // Never destroyed: a stream may still deliver samples while the process ends.
  static Native* n = new Native;
  return *n;
}

// The longest wait for one platform answer. A completion that never comes then fails
// the call instead of holding the content lock (and the backend's lock) for good.
std::atomic<int64_t> waitLimitMs{5000};

std::chrono::milliseconds WaitLimit() { return std::chrono::milliseconds(waitLimitMs.load()); }

// One platform answer awaited by one caller. Shared with the completion, which may still
// be unwinding after the caller has taken the answer and gone, or come after it gave up.
template <typename T>
class Answer {
 public:
  void Set(T value) {
    std::lock_guard lock(mu_);
    value_.emplace(std::move(value));
    cv_.notify_all();
  }
  std::optional<T> WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return value_.has_value(); })) return std::nullopt;
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

void LogNoAnswer(std::string_view what, std::chrono::milliseconds waited) {
  base::Logf("[SCK] {}: no answer from the platform after {}", what, base::FormatDuration(waited));
}

// Makes `call` with a completion that stores its answer, and waits for it up to the
// limit; nothing (and a log line naming `what`) when no answer came in time.
template <typename T, typename Call>
std::optional<T> Await(std::string_view what, Call&& call) {
  auto answer = std::make_shared<Answer<T>>();
  call([answer](T value) { answer->Set(std::move(value)); });
  const auto limit = WaitLimit();
  auto got = answer->WaitFor(limit);
  if (!got) LogNoAnswer(what, limit);
  return got;
}

base::Result<desktop::ShareableContent> FetchContent(bool onScreenOnly) {
  auto got = Await<base::Result<desktop::ShareableContent>>("getShareableContent", [&](auto done) {
    desktop::Get().GetShareableContent(onScreenOnly, std::move(done));
  });
  if (!got) return base::Fail(base::Error("no answer from the platform"));
  return *std::move(got);
}

int32_t CutTowardZero(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<int32_t>(std::clamp(std::trunc(v), double{std::numeric_limits<int32_t>::min()},
                                         double{std::numeric_limits<int32_t>::max()}));
}

// The refresh rate of the display's current mode; 60 when there is no mode or it reports 0.
int32_t DisplayModeRefreshRate(uint32_t displayID) {
  for (const auto& d : desktop::Get().Displays())
    if (d.id == displayID) return d.refresh_rate_hz > 0 ? CutTowardZero(d.refresh_rate_hz) : 60;
  return 60;
}

// Up to 255 bytes of `text`, cut before a character that does not fit, zero-terminated.
void CopyText(char (&out)[256], std::string_view text) {
  size_t n = std::min(text.size(), sizeof out - 1);
  if (n < text.size())
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// What the queued part of an exclusion operation hands back: its result and, once the
// fresh snapshot was had, the snapshot.
struct Rebuilt {
  int32_t result = 0;
  std::optional<desktop::ShareableContent> content;
};

// Both exclusion operations: a fresh snapshot of every window, the windows `leaveOut`
// picks, `logMatched` with their count, the new filter; run on the global queue while
// the caller, holding the content lock, waits. The queued part touches only what it was
// given, so it may finish after a caller that gave up. The caller has checked the stream
// and the display.
int32_t RebuildFilter(std::function<bool(const desktop::Window&)> leaveOut,
                      std::function<void(size_t)> logMatched) {
  Native& n = native();
  auto answer = std::make_shared<Answer<Rebuilt>>();
  desktop::DispatchQueue::Global().Async([stream = n.stream, displayID = n.display->id,
                                          leaveOut = std::move(leaveOut),
                                          logMatched = std::move(logMatched), answer] {
    auto snapshot = FetchContent(false);
    if (!snapshot) return answer->Set({.result = -2, .content = std::nullopt});
    std::vector<uint32_t> excluded;
    for (const auto& w : snapshot->windows)
      if (leaveOut(w)) excluded.push_back(w.id);
    logMatched(excluded.size());
    desktop::ContentFilter filter{.display_id = displayID,
                                  .included_applications = snapshot->applications,
                                  .excepted_windows = std::move(excluded)};
    auto updated = Await<base::Result<void>>("updateContentFilter", [&](auto done) {
      stream->UpdateContentFilter(std::move(filter), std::move(done));
    });
    int32_t result = 0;
    if (!updated) {
      result = -3;
    } else if (!*updated) {
      base::Logf("[SCK] updateContentFilter error: {}", updated->error().Text());
      result = -3;
    }
    answer->Set({.result = result, .content = *std::move(snapshot)});
  });
  // The queued part waits twice itself; a little more covers its own work.
  const auto limit = 2 * WaitLimit() + std::chrono::seconds(1);
  auto rebuilt = answer->WaitFor(limit);
  if (!rebuilt) {
    LogNoAnswer("content filter rebuild", limit);
    return -3;
  }
  if (rebuilt->content) n.content = std::move(*rebuilt->content);
  return rebuilt->result;
}

}  // namespace

void SCKFrameHandler::DidOutputSample(const desktop::PixelBuffer& sample) {
  if (!sample.base_address || sample.width <= 0 || sample.height <= 0 || sample.bytes_per_row == 0)
    return;
  const size_t size = sample.bytes_per_row * static_cast<size_t>(sample.height);
  auto held = std::make_shared<Sample>();
  if (sample.owner) {
    // The platform keeps the buffer unchanged while we hold it: the slot takes a reference.
    held->owner = sample.owner;
    held->pixels = sample.base_address;
  } else {
    // Valid only during this call: the one copy is ours.
    auto copy = std::shared_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]);
    if (!copy) return;  // no memory: the sample is dropped
    std::memcpy(copy.get(), sample.base_address, size);
    held->pixels = copy.get();
    held->owner = std::move(copy);
  }
  SCKState& s = native().sck;
  std::unique_lock lock(s.mutex);
  const bool sameSize = s.pixels && sample.width == s.frameWidth &&
                        sample.height == s.frameHeight &&
                        sample.bytes_per_row == static_cast<size_t>(s.frameBytesPerRow);
  const uint64_t number = s.frameNo + 1;
  // Rows and tiles keep the number of the sample that last changed them, also across
  // samples that were overwritten before anyone took them. A new size changes everything.
  const int32_t tilesX = (sample.width + desktop::kTileSize - 1) / desktop::kTileSize;
  const int32_t tilesY = (sample.height + desktop::kTileSize - 1) / desktop::kTileSize;
  const auto& carried = sample.versions;
  if (carried && carried->number == number && (sameSize || sample.all_rows_changed) &&
      carried->rows.size() == static_cast<size_t>(sample.height) &&
      carried->tiles.size() == static_cast<size_t>(tilesX) * tilesY) {
    s.versions = carried;
    s.bookBehind = true;
  } else {
    if (!sameSize || s.bookBehind) s.book.Reset(sample.width, sample.height);
    s.bookBehind = false;
    s.book.Mark(number, sample.all_rows_changed, sample.changed_rows, sample.changed_tiles);
    s.versions = s.book.Snapshot(number);
  }
  s.pixels = std::move(held);
  s.frameWidth = sample.width;
  s.frameHeight = sample.height;
  s.frameBytesPerRow = static_cast<int32_t>(sample.bytes_per_row);
  s.frameNo += 1;
  s.hasNewFrame = 1;
  lock.unlock();  // the waiter wakes to a free lock
  s.arrived.notify_all();
}

int32_t sck_has_permission() { return desktop::Get().PreflightScreenCaptureAccess() ? 1 : 0; }

int32_t sck_request_permission() { return desktop::Get().RequestScreenCaptureAccess() ? 1 : 0; }

int32_t sck_discover(int32_t displayIndex) {
  Native& n = native();
  std::lock_guard content(n.contentMu);
  auto snapshot = FetchContent(true);
  if (!snapshot || snapshot->displays.empty()) return -1;
  const auto& displays = snapshot->displays;
  const bool inRange = displayIndex >= 0 && static_cast<size_t>(displayIndex) < displays.size();
  desktop::Display chosen = displays[inRange ? displayIndex : 0];
  n.content = std::move(*snapshot);
  n.display = chosen;

  SCKState& s = n.sck;
  s.displayWidth = CutTowardZero(chosen.bounds.width);
  s.displayHeight = CutTowardZero(chosen.bounds.height);
  s.scaleFactor = 2.0;
  s.displayID = chosen.id;
  s.refreshRateHz = 60;
  // The screens say the backing scale and the fastest refresh of the display.
  for (const auto& screen : desktop::Get().Displays()) {
    if (screen.id != chosen.id) continue;
    s.scaleFactor = screen.scale;
    s.refreshRateHz = CutTowardZero(screen.refresh_rate_hz);
    break;
  }
  if (s.refreshRateHz < 1) s.refreshRateHz = DisplayModeRefreshRate(chosen.id);
  return 0;
}

int32_t sck_start_stream(int32_t fps, int32_t showCursor) {
  Native& n = native();
  std::lock_guard content(n.contentMu);
  if (!n.display) return -1;

  std::vector<desktop::Application> applications;
  std::vector<uint32_t> excluded;
  if (n.content) {
    applications = n.content->applications;
    for (const auto& w : n.content->windows) {
      if (w.title.empty() || !sck_is_pelko_window(w.title)) continue;
      base::Logf("[SCK] Auto-excluding window: \"{}\" (id={})", w.title, w.id);
      excluded.push_back(w.id);
    }
  }
  if (!excluded.empty())
    base::Logf("[SCK] Auto-excluded {} dashboard window(s) to prevent mirror recursion",
               excluded.size());

  desktop::ContentFilter filter{.display_id = n.display->id,
                                .included_applications = std::move(applications),
                                .excepted_windows = std::move(excluded)};
  // The stream is in pixels; the display values are in points.
  const double scale = n.sck.scaleFactor;
  desktop::StreamConfiguration config{.width = CutTowardZero(scale * n.sck.displayWidth),
                                      .height = CutTowardZero(scale * n.sck.displayHeight),
                                      .minimum_frame_interval = std::chrono::nanoseconds(
                                          fps > 0 ? 1'000'000'000 / int64_t{fps} : 0),
                                      .pixel_format = desktop::kPixelFormatBGRA,
                                      .shows_cursor = showCursor != 0,
                                      .queue_depth = 3};

  {
    std::lock_guard lock(n.sck.mutex);
    n.sck.streaming = false;  // until the new stream has started
  }
  // The earlier stream goes first, then its queue, which runs the samples still queued.
  n.stream.reset();
  n.handler.reset();
  n.queue.reset();
  {
    // The stream numbers its samples on from our last frame number, so that the change
    // numbers it keeps are frame numbers.
    std::lock_guard lock(n.sck.mutex);
    config.first_sample_number = n.sck.frameNo + 1;
  }
  n.stream = desktop::Get().CreateStream(std::move(filter), config);
  n.handler = std::make_shared<SCKFrameHandler>();
  n.queue = std::make_shared<desktop::DispatchQueue>("com.pelko.sck.frames");
  if (!n.stream) return -2;

  auto attached = n.stream->AddStreamOutput(
      [handler = n.handler](const desktop::PixelBuffer& sample) {
        handler->DidOutputSample(sample);
      },
      n.queue);
  if (!attached) return -2;
  auto started = Await<base::Result<void>>(
      "startCapture", [&](auto done) { n.stream->StartCapture(std::move(done)); });
  if (!started || !*started) return -3;
  std::lock_guard lock(n.sck.mutex);
  n.sck.streaming = true;
  return 0;
}

int32_t sck_stop_stream() {
  Native& n = native();
  std::lock_guard content(n.contentMu);
  {
    // Waiters go first: they need not wait for the platform's answer.
    std::lock_guard lock(n.sck.mutex);
    n.sck.streaming = false;
  }
  n.sck.arrived.notify_all();
  if (n.stream) {
    // The platform's answer to a stop is of no use: the stream goes either way.
    (void)Await<base::Result<void>>("stopCapture",
                                    [&](auto done) { n.stream->StopCapture(std::move(done)); });
  }
  n.stream.reset();
  n.handler.reset();
  n.queue.reset();  // the stream dropped what was queued: a sample being handled ends
  return 0;
}

int32_t sck_wait_frame(std::chrono::milliseconds limit) {
  SCKState& s = native().sck;
  std::unique_lock lock(s.mutex);
  auto waiting = [&] { return s.hasNewFrame && s.pixels; };
  s.arrived.wait_for(lock, limit, [&] { return waiting() || !s.streaming; });
  if (waiting()) return 1;
  return s.streaming ? 0 : -1;
}

int32_t sck_get_frame(uint8_t** pixels, int32_t* width, int32_t* height, int32_t* bytesPerRow,
                      uint64_t* frameNo, SCKChanges* changes) {
  Native& n = native();
  std::shared_ptr<const Sample> sample;
  {
    SCKState& s = n.sck;
    std::lock_guard lock(s.mutex);
    if (!s.hasNewFrame || !s.pixels) return 0;
    sample = s.pixels;
    *width = s.frameWidth;
    *height = s.frameHeight;
    *bytesPerRow = s.frameBytesPerRow;
    *frameNo = s.frameNo;
    if (changes && s.versions) {
      const auto& v = s.versions;
      changes->rows = SharedArray<uint64_t>(v, v->rows.data(), v->rows.size());
      changes->tiles = SharedArray<uint64_t>(v, v->tiles.data(), v->tiles.size());
    }
    s.hasNewFrame = 0;
  }
  *pixels = const_cast<uint8_t*>(sample->pixels);
  std::lock_guard lock(n.handedOutMu);
  n.handedOut.emplace(sample->pixels, std::move(sample));
  return 1;
}

void sck_free_buffer(uint8_t* buffer) {
  if (!buffer) return;
  Native& n = native();
  std::shared_ptr<const Sample> released;  // let go of outside the lock
  std::lock_guard lock(n.handedOutMu);
  if (auto it = n.handedOut.find(buffer); it != n.handedOut.end()) {
    released = std::move(it->second);
    n.handedOut.erase(it);
  }
}

int32_t sck_display_width() { return native().sck.displayWidth; }
int32_t sck_display_height() { return native().sck.displayHeight; }
double sck_scale_factor() { return native().sck.scaleFactor; }
uint32_t sck_display_id() { return native().sck.displayID; }
int32_t sck_display_refresh_rate() { return native().sck.refreshRateHz; }

int32_t sck_refresh_content() {
  Native& n = native();
  std::lock_guard content(n.contentMu);
  auto snapshot = FetchContent(true);
  if (!snapshot) return -1;
  n.content = std::move(*snapshot);
  return 0;
}

int32_t sck_list_windows(SCKWindowInfo** list, int32_t* count) {
  Native& n = native();
  std::lock_guard content(n.contentMu);
  if (!n.content) return -1;
  const auto& windows = n.content->windows;
  const size_t total =
      std::min(windows.size(), static_cast<size_t>(std::numeric_limits<int32_t>::max()));
  if (total == 0) {
    *list = nullptr;
    *count = 0;
    return 0;
  }
  auto* records = static_cast<SCKWindowInfo*>(std::calloc(total, sizeof(SCKWindowInfo)));
  if (!records) return -2;
  for (size_t i = 0; i < total; ++i) {
    const desktop::Window& w = windows[i];
    SCKWindowInfo& r = records[i];
    r.windowID = w.id;
    r.x = CutTowardZero(w.frame.x);
    r.y = CutTowardZero(w.frame.y);
    r.width = CutTowardZero(w.frame.width);
    r.height = CutTowardZero(w.frame.height);
    r.onScreen = w.on_screen ? 1 : 0;
    r.layer = w.layer;
    CopyText(r.title, w.title);
    if (w.owner) {
      CopyText(r.appName, w.owner->name);
      CopyText(r.bundleID, w.owner->bundle_id);
    }
  }
  *list = records;
  *count = static_cast<int32_t>(total);
  return 0;
}

void sck_free_window_list(SCKWindowInfo* list) { std::free(list); }

int32_t sck_update_exclusion(const uint32_t* windowIDs, int32_t count) {
  Native& n = native();
  std::lock_guard content(n.contentMu);
  if (!n.stream || !n.display) return -1;
  std::unordered_set<uint32_t> ids;
  if (windowIDs && count >= 1) ids.insert(windowIDs, windowIDs + count);
  return RebuildFilter(
      [ids = std::move(ids)](const desktop::Window& w) { return ids.contains(w.id); },
      [](size_t matched) {
        base::Logf("[SCK] sck_update_exclusion: matched {} window(s) for exclusion", matched);
      });
}

int32_t sck_exclude_app(const char* bundleID) {
  Native& n = native();
  std::lock_guard content(n.contentMu);
  if (!n.stream || !n.display) return -1;
  std::string bundle = bundleID ? bundleID : "";
  return RebuildFilter(
      [bundle](const desktop::Window& w) { return w.owner && w.owner->bundle_id == bundle; },
      [bundle](size_t matched) {
        base::Logf("[SCK] sck_exclude_app: matched {} window(s) for bundle {}", matched,
                   base::LogValue(bundle));
      });
}

void sck_set_wait_limit(std::chrono::milliseconds limit) { waitLimitMs = limit.count(); }

void sck_cleanup() {
  (void)sck_stop_stream();
  Native& n = native();
  {
    std::lock_guard lock(n.sck.mutex);
    n.sck.pixels.reset();
    n.sck.versions.reset();
    n.sck.bookBehind = true;
  }
  std::lock_guard content(n.contentMu);
  n.display.reset();
  n.content.reset();
}

bool sck_is_pelko_window(std::string_view title) {
  const std::string lower = base::ToLower(title);
  return std::any_of(selfExcludePatterns.begin(), selfExcludePatterns.end(),
                     [&](std::string_view fragment) { return lower.contains(fragment); });
}

}  // namespace capture
