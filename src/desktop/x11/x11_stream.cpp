#include "desktop/x11/x11_stream.h"

#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/unique_fd.h"
#include "desktop/damage_grid.h"
#include "desktop/sample_pool.h"
#include "desktop/x11/connection.h"
#include "desktop/x11/ewmh.h"
#include "desktop/x11/frame_grabber.h"

namespace desktop::x11 {
namespace {

using Clock = std::chrono::steady_clock;

// Pointer polling while the cursor is drawn: cursor moves make no damage.
constexpr auto kPointerPoll = std::chrono::milliseconds(16);

// The rows [y0, y1) a rectangle covers, cut to the picture.
std::pair<int, int> RowsOf(Rect r, int height) {
  return {std::clamp(static_cast<int>(std::floor(r.y)), 0, height),
          std::clamp(static_cast<int>(std::ceil(r.y + r.height)), 0, height)};
}

// The columns [x0, x1) a rectangle covers, cut to the picture.
std::pair<int, int> ColumnsOf(Rect r, int width) {
  return {std::clamp(static_cast<int>(std::floor(r.x)), 0, width),
          std::clamp(static_cast<int>(std::ceil(r.x + r.width)), 0, width)};
}

void FillOpaqueBlack(uint8_t* px, int width, int height, Rect r) {
  auto [x0, x1] = ColumnsOf(r, width);
  auto [y0, y1] = RowsOf(r, height);
  for (int y = y0; y < y1; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(px + static_cast<size_t>(y) * width * 4);
    std::fill(row + x0, row + x1, 0xFF000000u);
  }
}

// Draws a premultiplied ARGB cursor over opaque BGRA pixels.
void DrawCursor(uint8_t* px, int width, int height, const XFixesCursorImage& c, int left, int top) {
  for (int cy = 0; cy < c.height; ++cy) {
    int y = top + cy;
    if (y < 0 || y >= height) continue;
    for (int cx = 0; cx < c.width; ++cx) {
      int x = left + cx;
      if (x < 0 || x >= width) continue;
      auto argb = static_cast<uint32_t>(c.pixels[cy * c.width + cx]);
      uint32_t a = argb >> 24;
      if (a == 0) continue;
      uint8_t* d = px + (static_cast<size_t>(y) * width + x) * 4;
      for (int k = 0; k < 3; ++k) {
        uint32_t s = (argb >> (8 * k)) & 0xFF;
        d[k] = static_cast<uint8_t>(s + d[k] * (255 - a) / 255);
      }
      d[3] = 0xFF;
    }
  }
}

}  // namespace

// What a sample has drawn over the grabbed pixels.
struct Overlays {
  std::vector<Rect> masks;
  std::optional<Rect> cursor;
  unsigned long cursor_serial = 0;

  std::vector<Rect> Rects() const {
    std::vector<Rect> all = masks;
    if (cursor) all.push_back(*cursor);
    return all;
  }
};

// One running capture: its connection, shared image, damage and thread.
class X11Stream::Loop {
 public:
  static base::Result<std::unique_ptr<Loop>> Start(X11Stream& owner) {
    auto conn = Connection::Open(owner.display_name_);
    if (!conn) return base::Fail(conn.error());
    std::unique_ptr<Loop> loop(new Loop(owner, std::move(*conn)));
    PELKO_RETURN_IF_ERROR(loop->Setup());
    loop->thread_ = std::thread([l = loop.get()] { l->Run(); });
    return loop;
  }

  ~Loop() {
    stop_ = true;
    Wake();
    if (thread_.joinable()) thread_.join();
    pool_.reset();
    grabber_.reset();  // takes the segments back from the server
    if (damage_) XDamageDestroy(conn_->Get(), damage_);
  }

  // The picture changed without damage (a new filter): a sample is due.
  void Refresh() {
    refresh_ = true;
    Wake();
  }

 private:
  void Wake() {
    uint64_t one = 1;
    if (write(wake_fd_.Get(), &one, sizeof one) < 0) {
      // Only a full counter fails, and then the loop is woken already.
    }
  }

  Loop(X11Stream& owner, std::unique_ptr<Connection> conn)
      : owner_(owner),
        conn_(std::move(conn)),
        wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        in_flight_(std::make_shared<std::atomic<int>>(0)) {}

  base::Result<void> Setup() {
    ::Display* dpy = conn_->Get();
    const Display& d = owner_.display_;
    auto grabber = FrameGrabber::New(dpy, d.pixel_width, d.pixel_height);
    if (!grabber) return base::Fail(grabber.error());
    grabber_ = std::move(*grabber);
    if (!grabber_->Shared())
      base::LogLine("[Desktop] MIT-SHM is not available: capturing with XGetImage");
    pool_ = SamplePool::New(grabber_->Allocator());
    int error_base = 0;
    if (XDamageQueryExtension(dpy, &damage_event_, &error_base)) {
      // Each damaged rectangle comes as an event of its own, and the server keeps nothing:
      // no round trip per sample to fetch and clear a region.
      damage_ = XDamageCreate(dpy, conn_->Root(), XDamageReportRawRectangles);
    } else {
      base::LogLine("[Desktop] DAMAGE extension not present: polling the screen every interval");
    }
    has_fixes_ = XFixesQueryExtension(dpy, &fixes_event_, &error_base);
    pending_.emplace(grabber_->Width(), grabber_->Height());
    pending_->AddAll();  // the first sample shows everything
    row_versions_.assign(static_cast<size_t>(grabber_->Height()), 0);
    tile_versions_.assign(static_cast<size_t>(pending_->TilesX()) * pending_->TilesY(), 0);
    if (has_fixes_ && owner_.config_.shows_cursor)
      XFixesSelectCursorInput(dpy, conn_->Root(), XFixesDisplayCursorNotifyMask);
    if (conn_->SyncFailed()) return base::Fail(base::Error("X11 stream setup failed"));
    interval_ = std::max<Clock::duration>(owner_.config_.minimum_frame_interval,
                                          std::chrono::milliseconds(1));
    return base::Ok();
  }

  void Run() {
    ::Display* dpy = conn_->Get();
    const bool cursor = owner_.config_.shows_cursor && has_fixes_;
    bool dirty = true;
    auto next = Clock::now();
    int last_x = INT32_MIN, last_y = INT32_MIN;
    auto queried = Clock::now() - kPointerPoll;
    bool readable = true;  // the socket may hold events not yet read
    while (!stop_) {
      // Events Xlib holds already (read along with replies), and the socket's only when poll
      // said it has some: each look at an empty socket is a system call.
      if (readable) XEventsQueued(dpy, QueuedAfterReading);
      readable = false;
      if (TakeEvents()) dirty = true;
      // The pointer is asked for whenever a sample may be made (it draws the cursor where
      // the pointer is then), and every kPointerPoll after that while none is due. Before
      // the next sample may be made, asking would buy nothing.
      auto now = Clock::now();
      if (cursor && now >= next && (dirty || now - queried >= kPointerPoll)) {
        queried = now;
        ::Window root = 0, child = 0;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        if (XQueryPointer(dpy, conn_->Root(), &root, &child, &x, &y, &wx, &wy, &mask)) {
          pointer_ = {x, y};
          if (x != last_x || y != last_y) {
            last_x = x;
            last_y = y;
            dirty = true;
          }
        } else {
          pointer_.reset();
        }
      }
      if (refresh_.exchange(false)) {
        dirty = true;
        pending_->AddAll();  // a new filter changes what is masked
      }
      if (!damage_ && now >= next) dirty = true;
      if (dirty && now >= next) {
        if (!damage_) pending_->AddAll();
        if (Produce()) dirty = false;
        // Made, or the queue is full or the grab failed: either way no sample before then.
        next = now + interval_;
      }
      // Until the next sample may be made nothing the server says can change what it
      // shows, so the loop sleeps until then and reads the events at once; after that it
      // waits for them (and polls the pointer).
      now = Clock::now();
      auto ms = [](Clock::duration d) {
        return static_cast<int>(
            std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(d).count()));
      };
      const bool listen = now >= next && !dirty;
      int timeout = -1;
      if (!listen) timeout = ms(next - now);
      if (listen && cursor) timeout = ms(queried + kPointerPoll - now);
      XFlush(dpy);  // requests without a reply reach the server before the loop sleeps
      if (XEventsQueued(dpy, QueuedAlready) > 0 || refresh_) continue;
      pollfd fds[2] = {{wake_fd_.Get(), POLLIN, 0}, {ConnectionNumber(dpy), POLLIN, 0}};
      if (poll(fds, listen ? 2 : 1, timeout) > 0) {
        if (fds[0].revents & POLLIN) {
          uint64_t count = 0;
          if (read(wake_fd_.Get(), &count, sizeof count) < 0) {
            // Nothing to drain.
          }
        }
        if (listen && fds[1].revents) readable = true;
      }
      if (!listen) readable = true;  // slept past what came meanwhile
    }
  }

  // Handles the events Xlib holds: damaged rectangles go into what the next sample changes.
  // Whether any asks for a sample.
  bool TakeEvents() {
    ::Display* dpy = conn_->Get();
    const Display& d = owner_.display_;
    bool changed = false;
    while (XEventsQueued(dpy, QueuedAlready) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (damage_ && ev.type == damage_event_ + XDamageNotify) {
        // Root coordinates: only what falls on this display counts.
        const XRectangle& r = reinterpret_cast<const XDamageNotifyEvent&>(ev).area;
        pending_->Add({double(r.x) - d.bounds.x, double(r.y) - d.bounds.y, double(r.width),
                       double(r.height)});
        changed = true;
      }
      if (has_fixes_ && ev.type == fixes_event_ + XFixesCursorNotify) {
        cursor_shape_changed_ = true;
        changed = true;
      }
    }
    return changed;
  }

  // Marks the overlays of `before` and `now` that differ, at both places.
  void AddChanged(const Overlays& before, const Overlays& now) {
    auto missing_from = [](const std::vector<Rect>& from, const Rect& r) {
      return std::find(from.begin(), from.end(), r) == from.end();
    };
    for (const Rect& r : before.masks)
      if (missing_from(now.masks, r)) pending_->Add(r);
    for (const Rect& r : now.masks)
      if (missing_from(before.masks, r)) pending_->Add(r);
    if (before.cursor != now.cursor || before.cursor_serial != now.cursor_serial) {
      if (before.cursor) pending_->Add(*before.cursor);
      if (now.cursor) pending_->Add(*now.cursor);
    }
  }

  // One sample; false when it could not be made or handed on.
  bool Produce() {
    SampleHandler handler;
    std::shared_ptr<DispatchQueue> queue;
    std::vector<uint32_t> excepted;
    {
      std::lock_guard lock(owner_.mu_);
      handler = owner_.handler_;
      queue = owner_.queue_;
      excepted = owner_.filter_.excepted_windows;
    }
    if (!handler || !queue) return true;  // nobody listens: nothing to deliver
    // Samples queued and not yet handled are bounded; buffers held after that are not.
    if (*in_flight_ >= std::max(owner_.config_.queue_depth, 1)) return false;
    const Display& d = owner_.display_;
    const int w = grabber_->Width(), h = grabber_->Height();
    auto buffer = pool_->Take(grabber_->Stride() * static_cast<size_t>(h));
    if (!buffer) return false;  // no memory for now
    // Where the excepted windows are before and after the grab: one that moves meanwhile
    // is masked at both places.
    // Windows stacked above an excepted one are drawn over it, so only what shows of it is
    // masked.
    std::vector<Rect> masks;
    auto find_masks = [&] {
      for (const Rect& a : ExceptedAreas(*conn_, excepted)) {
        const Rect r{a.x - d.bounds.x, a.y - d.bounds.y, a.width, a.height};
        if (std::find(masks.begin(), masks.end(), r) == masks.end()) masks.push_back(r);
      }
    };
    find_masks();
    const XFixesCursorImage* cursor = nullptr;
    Overlays drawn;
    if (owner_.config_.shows_cursor && has_fixes_) {
      // The image is fetched again only when the pointer moved or XFixes reported another
      // cursor: a still pointer over a changing window costs no round trip for it.
      if (!cursor_image_ || cursor_shape_changed_ || !pointer_ ||
          cursor_image_->x != pointer_->first || cursor_image_->y != pointer_->second) {
        cursor_image_.reset(XFixesGetCursorImage(conn_->Get()));
        cursor_shape_changed_ = false;
      }
      cursor = cursor_image_.get();
      if (cursor) {
        drawn.cursor = {double(cursor->x - cursor->xhot) - d.bounds.x,
                        double(cursor->y - cursor->yhot) - d.bounds.y, double(cursor->width),
                        double(cursor->height)};
        drawn.cursor_serial = cursor->cursor_serial;
      }
    }

    // Damage that came along with the replies above is this sample's.
    TakeEvents();

    // The X server writes into the buffer the rows that changed since the sample it last
    // held: damaged since then, and where this sample or the last one draws over the
    // pixels (the cursor is blended over what lies beneath, so it needs them fresh).
    std::vector<uint8_t>& grab = grab_rows_;
    grab.assign(static_cast<size_t>(h), 0);
    auto mark = [&](const Rect& r) {
      auto [y0, y1] = RowsOf(r, h);
      std::fill(grab.begin() + y0, grab.begin() + y1, 1);
    };
    for (const Rect& r : drawn_before_.Rects()) mark(r);
    for (const Rect& r : masks) mark(r);
    if (drawn.cursor) mark(*drawn.cursor);
    std::vector<RowSpan> runs;
    for (int y = 0; y < h;) {
      if (!pending_->All() && !pending_->RowMarked(y) && !grab[static_cast<size_t>(y)] &&
          row_versions_[static_cast<size_t>(y)] <= buffer->content) {
        ++y;
        continue;
      }
      int end = y + 1;
      while (end < h &&
             (pending_->All() || pending_->RowMarked(end) || grab[static_cast<size_t>(end)] ||
              row_versions_[static_cast<size_t>(end)] > buffer->content))
        ++end;
      runs.push_back({y, end});
      y = end;
    }
    // Of those rows, the columns to write: tiles changed since the buffer's sample, and the
    // overlays' columns. A small change then costs its own width, not whole rows.
    const std::vector<Rect> overlays = [&] {
      std::vector<Rect> all = drawn_before_.Rects();
      all.insert(all.end(), masks.begin(), masks.end());
      if (drawn.cursor) all.push_back(*drawn.cursor);
      return all;
    }();
    auto columns = [&](RowSpan band) -> FrameGrabber::ColumnSpan {
      if (pending_->All()) return {0, w};
      int x0 = w, x1 = 0;
      for (const Rect& r : overlays) {
        auto [y0, y1] = RowsOf(r, h);
        if (y1 <= band.begin || y0 >= band.end) continue;
        auto [c0, c1] = ColumnsOf(r, w);
        if (c0 < c1) x0 = std::min(x0, c0), x1 = std::max(x1, c1);
      }
      const int tiles_x = pending_->TilesX();
      for (int ty = band.begin / kTileSize; ty <= (band.end - 1) / kTileSize; ++ty) {
        const uint64_t* versions = tile_versions_.data() + static_cast<size_t>(ty) * tiles_x;
        for (int tx = 0; tx < tiles_x; ++tx)
          if (versions[tx] > buffer->content || pending_->TileMarked(tx, ty)) {
            x0 = std::min(x0, tx * kTileSize);
            x1 = std::max(x1, std::min(w, (tx + 1) * kTileSize));
          }
      }
      return {x0, x1};
    };
    if (auto r = grabber_->Grab(conn_->Root(), static_cast<int>(d.bounds.x),
                                static_cast<int>(d.bounds.y), *buffer, runs, columns);
        !r) {
      if (!grab_failed_logged_) base::Logf("[Desktop] X11 capture: {}", r.error().Text());
      grab_failed_logged_ = true;
      buffer->content = 0;  // partly written: nothing in it can be trusted
      return false;
    }
    find_masks();
    drawn.masks = masks;

    // What we draw ourselves changes pixels that X reports no damage for: the masks and the
    // cursor. Where one moved or changed, both its places changed; one that stayed as it
    // was changed nothing.
    AddChanged(drawn_before_, drawn);
    DamageGrid::Changes changes = pending_->Take();
    const uint64_t number = ++samples_;
    const int tiles_x = pending_->TilesX();
    if (changes.all) {
      std::fill(row_versions_.begin(), row_versions_.end(), number);
      std::fill(tile_versions_.begin(), tile_versions_.end(), number);
    } else {
      for (const RowSpan& r : changes.rows)
        std::fill(row_versions_.begin() + r.begin, row_versions_.begin() + r.end, number);
      for (const TileSpan& t : changes.tiles) {
        auto row = tile_versions_.begin() + static_cast<ptrdiff_t>(t.row) * tiles_x;
        std::fill(row + t.begin, row + t.end, number);
      }
      // Where the overlays are drawn, a buffer holds its own drawing: written afresh next time.
      for (const Overlays* o : {&drawn_before_, &drawn})
        for (const Rect& r : o->Rects()) {
          auto [y0, y1] = RowsOf(r, h);
          auto [x0, x1] = ColumnsOf(r, w);
          if (y0 >= y1 || x0 >= x1) continue;
          std::fill(row_versions_.begin() + y0, row_versions_.begin() + y1, number);
          for (int ty = y0 / kTileSize; ty <= (y1 - 1) / kTileSize; ++ty) {
            auto row = tile_versions_.begin() + static_cast<ptrdiff_t>(ty) * tiles_x;
            std::fill(row + x0 / kTileSize, row + (x1 - 1) / kTileSize + 1, number);
          }
        }
    }
    drawn_before_ = std::move(drawn);
    buffer->content = number;
    for (const Rect& m : drawn_before_.masks) FillOpaqueBlack(buffer->data(), w, h, m);
    if (cursor)
      DrawCursor(buffer->data(), w, h, *cursor, static_cast<int>(drawn_before_.cursor->x),
                 static_cast<int>(drawn_before_.cursor->y));
    ++*in_flight_;
    queue->Async([handler = std::move(handler), buffer, w, h, changes = std::move(changes),
                  in_flight = in_flight_]() mutable {
      handler(PixelBuffer{.width = w,
                          .height = h,
                          .bytes_per_row = static_cast<size_t>(w) * 4,
                          .base_address = buffer->data(),
                          .owner = buffer,
                          .all_rows_changed = changes.all,
                          .changed_rows = std::move(changes.rows),
                          .changed_tiles = std::move(changes.tiles)});
      --*in_flight;
    });
    return true;
  }

  X11Stream& owner_;
  std::unique_ptr<Connection> conn_;
  std::unique_ptr<FrameGrabber> grabber_;
  Damage damage_ = 0;
  int damage_event_ = 0;
  bool has_fixes_ = false;
  int fixes_event_ = 0;
  Clock::duration interval_{};
  base::UniqueFd wake_fd_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> refresh_{false};
  bool grab_failed_logged_ = false;
  // Only the loop thread uses what follows, except the pool and the in-flight count.
  std::shared_ptr<SamplePool> pool_;             // its buffers, of the grabber's memory
  std::shared_ptr<std::atomic<int>> in_flight_;  // samples queued, their handler not yet run
  std::optional<DamageGrid> pending_;            // changed since the last sample
  Overlays drawn_before_;                        // the last sample's
  uint64_t samples_ = 0;                         // samples made; a buffer's content is one
  std::vector<uint64_t> row_versions_;           // per row, the sample that last changed it
  std::vector<uint64_t> tile_versions_;          // the same per tile, tile rows in order
  std::vector<uint8_t> grab_rows_;               // scratch: rows to write into a buffer
  // The cursor as last fetched, and whether XFixes has reported another since.
  std::unique_ptr<XFixesCursorImage, int (*)(void*)> cursor_image_{nullptr, XFree};
  bool cursor_shape_changed_ = true;
  std::optional<std::pair<int, int>> pointer_;  // root position at the last query
  std::thread thread_;
};

X11Stream::X11Stream(std::string display_name, Display display, ContentFilter filter,
                     StreamConfiguration config, DispatchQueue& completions)
    : display_name_(std::move(display_name)),
      display_(display),
      config_(config),
      completions_(completions),
      filter_(std::move(filter)) {}

X11Stream::~X11Stream() { Stop(); }

void X11Stream::Stop() {
  std::lock_guard lock(start_mu_);
  loop_.reset();
}

base::Result<void> X11Stream::AddStreamOutput(SampleHandler handler,
                                              std::shared_ptr<DispatchQueue> queue) {
  if (!handler || !queue)
    return base::Fail(base::Error("stream output needs a handler and a queue"));
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
  queue_ = std::move(queue);
  return base::Ok();
}

void X11Stream::StartCapture(Completion done) {
  base::Result<void> result;
  {
    std::lock_guard lock(start_mu_);
    if (!loop_) {
      auto loop = Loop::Start(*this);
      if (loop)
        loop_ = std::move(*loop);
      else
        result = base::Fail(base::Wrap("start X11 capture: ", loop.error()));
    }
  }
  completions_.Async([done = std::move(done), result] { done(result); });
}

void X11Stream::StopCapture(Completion done) {
  Stop();
  completions_.Async([done = std::move(done)] { done(base::Ok()); });
}

void X11Stream::UpdateContentFilter(ContentFilter filter, Completion done) {
  {
    std::lock_guard lock(mu_);
    filter_ = std::move(filter);
  }
  {
    std::lock_guard lock(start_mu_);
    if (loop_) loop_->Refresh();
  }
  completions_.Async([done = std::move(done)] { done(base::Ok()); });
}

}  // namespace desktop::x11
