#include "desktop/x11/x11_stream.h"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "desktop/change_tracker.h"
#include "desktop/sample_hand_off.h"
#include "desktop/x11/connection.h"
#include "desktop/x11/ewmh.h"
#include "desktop/x11/frame_grabber.h"

namespace desktop::x11 {
namespace {

using Clock = std::chrono::steady_clock;

// Pointer polling while the cursor is drawn: cursor moves make no damage. Where XInput 2
// reports raw motion the pointer is asked for only after it moved, and polled slowly for
// what moves it without input (a warp).
constexpr auto kPointerPoll = std::chrono::milliseconds(16);
constexpr auto kPointerPollWithMotion = std::chrono::seconds(1);

void FillOpaqueBlack(uint8_t* px, int width, int height, Rect r) {
  auto [x0, x1] = PixelSpan(r.x, r.x + r.width, width);
  auto [y0, y1] = PixelSpan(r.y, r.y + r.height, height);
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

// One running capture: its connection, shared image, damage and thread.
class X11Stream::Loop {
 public:
  static base::Result<std::unique_ptr<Loop>> Start(X11Stream& owner) {
    auto conn = Connection::Open(owner.display_name_);
    if (!conn) return base::Fail(conn.error());
    std::unique_ptr<Loop> loop(new Loop(owner, std::move(*conn)));
    PELKO_RETURN_IF_ERROR(loop->Setup());
    auto thread = base::StartThread([l = loop.get()] { l->Run(); });
    if (!thread) return base::Fail(thread.error());
    loop->thread_ = *std::move(thread);
    return loop;
  }

  ~Loop() {
    End();
    hand_off_.reset();
    grabber_.reset();  // takes the segments back from the server
    if (damage_) XDamageDestroy(conn_->Get(), damage_);
  }

  // Ends the thread; the samples still queued are dropped.
  void Stop() {
    End();
    if (hand_off_) hand_off_->DropQueued();
  }

  // The picture changed without damage (a new filter): a sample is due.
  void Refresh() {
    refresh_ = true;
    Wake();
  }

 private:
  void End() {
    stop_ = true;
    Wake();
    if (thread_.joinable()) thread_.join();
  }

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
        display_(owner.display_),
        last_number_(owner.config_.first_sample_number - 1) {}

  // The grabber, pool and change numbers for the display's present size.
  base::Result<void> Size() {
    grabber_.reset();
    hand_off_.reset();
    tracker_.reset();
    auto grabber = FrameGrabber::New(conn_->Get(), display_.pixel_width, display_.pixel_height);
    if (!grabber) return base::Fail(grabber.error());
    grabber_ = std::move(*grabber);
    hand_off_.emplace(owner_.config_.queue_depth, grabber_->Allocator());
    // The first sample of a size shows everything; the numbers go on.
    tracker_.emplace(grabber_->Width(), grabber_->Height(), last_number_ + 1);
    return base::Ok();
  }

  base::Result<void> Setup() {
    ::Display* dpy = conn_->Get();
    PELKO_RETURN_IF_ERROR(Size());
    if (!grabber_->Shared())
      base::LogLine("[Desktop] MIT-SHM is not available: capturing with XGetImage");
    int error_base = 0;
    // A screen resized or monitors rearranged: the stream follows what is on the screen.
    if (XRRQueryExtension(dpy, &randr_event_, &error_base)) {
      has_randr_ = true;
      XRRSelectInput(dpy, conn_->Root(), RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask);
      screen_changed_ = true;  // a change before the selection is seen at the first look
    }
    if (XDamageQueryExtension(dpy, &damage_event_, &error_base)) {
      // Each damaged rectangle comes as an event of its own, and the server keeps nothing:
      // no round trip per sample to fetch and clear a region.
      damage_ = XDamageCreate(dpy, conn_->Root(), XDamageReportRawRectangles);
    } else {
      base::LogLine("[Desktop] DAMAGE extension not present: polling the screen every interval");
    }
    has_fixes_ = XFixesQueryExtension(dpy, &fixes_event_, &error_base);
    if (has_fixes_ && owner_.config_.shows_cursor) {
      XFixesSelectCursorInput(dpy, conn_->Root(), XFixesDisplayCursorNotifyMask);
      SelectRawMotion();
    }
    if (conn_->SyncFailed()) return base::Fail(base::Error("X11 stream setup failed"));
    interval_ = std::max<Clock::duration>(owner_.config_.minimum_frame_interval,
                                          std::chrono::milliseconds(1));
    return base::Ok();
  }

  // Raw motion comes from every pointer move, whatever window it is over.
  void SelectRawMotion() {
    ::Display* dpy = conn_->Get();
    int event = 0, error = 0, major = 2, minor = 0;
    if (!XQueryExtension(dpy, "XInputExtension", &xi_opcode_, &event, &error)) return;
    if (XIQueryVersion(dpy, &major, &minor) != Success) return;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    if (XISelectEvents(dpy, conn_->Root(), &mask, 1) != Success) return;
    has_raw_motion_ = true;
  }

  // Follows a changed screen: the display's place and size as they are now. Whether the
  // display changed.
  bool FollowScreen() {
    std::vector<Display> displays = QueryDisplays(*conn_);
    if (displays.empty()) return false;
    Display now = displays.front();
    for (const auto& d : displays)
      if (d.id == display_.id) now = d;
    const bool same = now.bounds == display_.bounds && now.pixel_width == display_.pixel_width &&
                      now.pixel_height == display_.pixel_height;
    if (same && grabber_) return false;
    display_ = now;
    if (auto sized = Size(); !sized)
      base::Logf("[Desktop] X11 capture at {}x{}: {}", now.pixel_width, now.pixel_height,
                 sized.error().Text());
    return true;
  }

  void Run() {
    ::Display* dpy = conn_->Get();
    const bool cursor = owner_.config_.shows_cursor && has_fixes_;
    const auto pointer_poll = has_raw_motion_ ? kPointerPollWithMotion : kPointerPoll;
    bool dirty = true;
    auto next = Clock::now();
    int last_x = INT32_MIN, last_y = INT32_MIN;
    auto queried = Clock::now() - pointer_poll;
    bool readable = true;  // the socket may hold events not yet read
    while (!stop_) {
      // Events Xlib holds already (read along with replies), and the socket's only when poll
      // said it has some: each look at an empty socket is a system call.
      if (readable) XEventsQueued(dpy, QueuedAfterReading);
      readable = false;
      if (TakeEvents()) dirty = true;
      if (screen_changed_) {
        screen_changed_ = false;
        if (FollowScreen()) dirty = true;
      }
      // The pointer is asked for whenever a sample may be made after it moved (it draws the
      // cursor where the pointer is then), and every poll interval while none is due.
      // Before the next sample may be made, asking would buy nothing.
      auto now = Clock::now();
      const bool ask = has_raw_motion_ ? pointer_moved_ : dirty;
      if (cursor && now >= next && (ask || now - queried >= pointer_poll)) {
        queried = now;
        pointer_moved_ = false;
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
        tracker_->AddAll();  // a new filter changes what is masked
      }
      if (!damage_ && now >= next) dirty = true;
      if (dirty && now >= next) {
        if (!damage_) tracker_->AddAll();
        if (Produce()) dirty = due_next_;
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
      if (listen && cursor) timeout = ms(queried + pointer_poll - now);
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

  // Handles the events Xlib holds: damaged rectangles go into what the next sample changes,
  // or into `held` while a sample is being made. Whether any asks for a sample.
  bool TakeEvents(std::vector<Rect>* held = nullptr) {
    ::Display* dpy = conn_->Get();
    const Display& d = display_;
    bool changed = false;
    while (XEventsQueued(dpy, QueuedAlready) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (TakeScreenChange(ev)) changed = true;
      if (has_raw_motion_ && ev.type == GenericEvent && ev.xcookie.extension == xi_opcode_ &&
          ev.xcookie.evtype == XI_RawMotion)
        pointer_moved_ = true;  // whether the cursor moved on the screen, the pointer says
      if (damage_ && ev.type == damage_event_ + XDamageNotify) {
        // Root coordinates: only what falls on this display counts.
        const XRectangle& r = reinterpret_cast<const XDamageNotifyEvent&>(ev).area;
        const Rect damaged{double(r.x) - d.bounds.x, double(r.y) - d.bounds.y, double(r.width),
                           double(r.height)};
        if (held)
          held->push_back(damaged);
        else
          tracker_->AddDamage(damaged);
        changed = true;
      }
      if (has_fixes_ && ev.type == fixes_event_ + XFixesCursorNotify) {
        cursor_shape_changed_ = true;
        changed = true;
      }
    }
    return changed;
  }

  // Whether `ev` says the screen changed; it is noted for the loop.
  bool TakeScreenChange(XEvent& ev) {
    if (!has_randr_) return false;
    if (ev.type != randr_event_ + RRScreenChangeNotify && ev.type != randr_event_ + RRNotify)
      return false;
    XRRUpdateConfiguration(&ev);
    screen_changed_ = true;
    return true;
  }

  // One sample; false when it could not be made or handed on.
  bool Produce() {
    if (!grabber_ || screen_changed_) return false;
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
    const Display& d = display_;
    const int w = grabber_->Width(), h = grabber_->Height();
    auto buffer = hand_off_->Take(grabber_->Stride() * static_cast<size_t>(h));
    if (!buffer) return false;  // the queue is full, or no memory for now
    // Where the excepted windows are before and after the grab: one that moves meanwhile
    // is masked at both places.
    // Windows stacked above an excepted one are drawn over it, so only what shows of it is
    // masked.
    ChangeTracker::Overlays drawn;
    auto find_masks = [&] {
      for (const Rect& a : ExceptedAreas(*conn_, excepted)) {
        const Rect r{a.x - d.bounds.x, a.y - d.bounds.y, a.width, a.height};
        if (std::find(drawn.masks.begin(), drawn.masks.end(), r) == drawn.masks.end())
          drawn.masks.push_back(r);
      }
    };
    find_masks();
    const XFixesCursorImage* cursor = nullptr;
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
    if (stop_) return false;  // a grab now would only be dropped

    // The X server writes into the buffer what changed since the sample it last held; a
    // small change then costs its own width, not whole rows.
    const std::vector<RowSpan> rows = tracker_->RowsToGrab(buffer->content, drawn);
    auto columns = [&](RowSpan band) {
      return tracker_->ColumnsToGrab(buffer->content, drawn, band);
    };
    auto grabbed = grabber_->Grab(conn_->Root(), static_cast<int>(d.bounds.x),
                                  static_cast<int>(d.bounds.y), *buffer, rows, columns);
    // What the server sent before its reply is queued by now: a screen change since the
    // sample began, and damage, which is the next sample's (it may have come after the grab).
    held_damage_.clear();
    due_next_ = TakeEvents(&held_damage_);
    struct Restore {
      Loop& loop;
      ~Restore() {
        for (const Rect& r : loop.held_damage_) loop.tracker_->AddDamage(r);
      }
    } restore{*this};
    if (screen_changed_) {
      // Grabbed from a screen of another size or place (or refused for it): it may show what
      // is no longer there.
      buffer->content = 0;
      return false;
    }
    if (!grabbed) {
      if (!grab_failed_logged_) base::Logf("[Desktop] X11 capture: {}", grabbed.error().Text());
      grab_failed_logged_ = true;
      buffer->content = 0;  // partly written: nothing in it can be trusted
      return false;
    }
    find_masks();

    ChangeTracker::Sample made = tracker_->Commit(std::move(drawn));
    buffer->content = made.number;
    const ChangeTracker::Overlays& overlays = tracker_->Drawn();
    for (const Rect& m : overlays.masks) FillOpaqueBlack(buffer->data(), w, h, m);
    if (cursor)
      DrawCursor(buffer->data(), w, h, *cursor, static_cast<int>(overlays.cursor->x),
                 static_cast<int>(overlays.cursor->y));
    last_number_ = made.number;
    hand_off_->Deliver(std::move(handler), *queue, std::move(buffer), w, h, std::move(made.changes),
                       std::move(made.versions));
    return true;
  }

  X11Stream& owner_;
  std::unique_ptr<Connection> conn_;
  std::unique_ptr<FrameGrabber> grabber_;
  Damage damage_ = 0;
  int damage_event_ = 0;
  bool has_fixes_ = false;
  int fixes_event_ = 0;
  bool has_randr_ = false;
  int randr_event_ = 0;
  bool has_raw_motion_ = false;
  int xi_opcode_ = 0;
  Clock::duration interval_{};
  base::UniqueFd wake_fd_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> refresh_{false};
  bool grab_failed_logged_ = false;
  // Only the loop thread uses what follows, except the hand-off.
  Display display_;       // where the display is now and its size
  uint64_t last_number_;  // of the last sample made
  bool screen_changed_ = false;
  bool pointer_moved_ = true;
  std::vector<Rect> held_damage_;          // came while a sample was made, for the next one
  bool due_next_ = false;                  // and whether what came then asks for one
  std::optional<SampleHandOff> hand_off_;  // its buffers, of the grabber's memory
  std::optional<ChangeTracker> tracker_;   // a buffer's content is one of its sample numbers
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
  {
    std::lock_guard lock(start_mu_);
    if (loop_) loop_->Stop();
    loop_.reset();
  }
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
