#include "desktop/x11/x11_desktop.h"

#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "base/log.h"
#include "base/subprocess.h"
#include "desktop/chords.h"
#include "desktop/x11/connection.h"
#include "desktop/x11/ewmh.h"
#include "desktop/x11/keyboard.h"
#include "desktop/x11/shm_image.h"
#include "desktop/x11/x11_stream.h"

namespace desktop {
namespace x11 {
namespace {

// Wheel clicks for a scroll amount: one click a 40 pixels (or 3 lines), rounded up so
// that any amount scrolls, and at most 100 clicks an event.
constexpr int kPixelsPerClick = 40;
constexpr int kLinesPerClick = 3;
constexpr int kMaxClicks = 100;

// How long an opener is watched for a failure: xdg-open that finds no handler ends within
// a fraction of this; one that runs the browser itself may never end.
constexpr std::chrono::milliseconds kOpenerWatch{2000};

int WheelClicks(int32_t amount, ScrollUnit unit) {
  int64_t per = unit == ScrollUnit::kPixel ? kPixelsPerClick : kLinesPerClick;
  int64_t a = std::abs(static_cast<int64_t>(amount));
  return static_cast<int>(std::min<int64_t>((a + per - 1) / per, kMaxClicks));
}

// The root window's area: the whole screen, every monitor inside it. Asked each time, so
// that a screen resized meanwhile counts.
Rect RootBounds(::Display* dpy) {
  ::Window root = 0;
  int x = 0, y = 0;
  unsigned int width = 0, height = 0, border = 0, depth = 0;
  const ::Window w = DefaultRootWindow(dpy);
  if (!XGetGeometry(dpy, w, &root, &x, &y, &width, &height, &border, &depth))
    return {0, 0, static_cast<double>(DisplayWidth(dpy, DefaultScreen(dpy))),
            static_cast<double>(DisplayHeight(dpy, DefaultScreen(dpy)))};
  return {0, 0, static_cast<double>(width), static_cast<double>(height)};
}

}  // namespace

// The desktop of one X display. One connection serves queries and pointer input under one
// lock; the keyboard and each stream open their own. Thread-safe.
class X11Desktop : public Desktop {
 public:
  X11Desktop(std::unique_ptr<Connection> conn, bool has_xtest, std::unique_ptr<Keyboard> keyboard)
      : conn_(std::move(conn)), has_xtest_(has_xtest), keyboard_(std::move(keyboard)) {}

  std::string_view Name() const override { return "x11"; }

  std::vector<Display> Displays() override {
    std::lock_guard lock(mu_);
    return QueryDisplays(*conn_);
  }

  // On a connection of its own: a listing never holds input or a stream back.
  void GetShareableContent(bool on_screen_only, ContentCompletion done) override {
    ShareableContent content;
    {
      std::lock_guard lock(list_mu_);
      if (!list_conn_)
        if (auto conn = Connection::Open(conn_->Name())) list_conn_ = std::move(*conn);
      if (list_conn_) content = QueryContent(*list_conn_, on_screen_only);
    }
    completions_.Async([done = std::move(done), content = std::move(content)] { done(content); });
  }

  std::unique_ptr<Stream> CreateStream(ContentFilter filter, StreamConfiguration config) override {
    std::vector<Display> displays = Displays();
    Display display = displays.empty() ? Display{} : displays.front();
    for (const auto& d : displays)
      if (d.id == filter.display_id) display = d;
    return std::make_unique<X11Stream>(conn_->Name(), display, std::move(filter), config,
                                       completions_);
  }

  base::Result<Image> WindowListImage(Rect rect) override {
    std::lock_guard lock(mu_);
    ::Display* dpy = conn_->Get();
    int screen = DefaultScreen(dpy);
    int x0 = std::clamp(static_cast<int>(std::floor(rect.x)), 0, DisplayWidth(dpy, screen));
    int y0 = std::clamp(static_cast<int>(std::floor(rect.y)), 0, DisplayHeight(dpy, screen));
    int x1 =
        std::clamp(static_cast<int>(std::ceil(rect.x + rect.width)), 0, DisplayWidth(dpy, screen));
    int y1 = std::clamp(static_cast<int>(std::ceil(rect.y + rect.height)), 0,
                        DisplayHeight(dpy, screen));
    if (x1 <= x0 || y1 <= y0) return base::Fail(base::Error("window list image: empty rectangle"));
    if (!image_ || image_->Width() != x1 - x0 || image_->Height() != y1 - y0) {
      image_.reset();
      auto img = ShmImage::New(dpy, x1 - x0, y1 - y0);
      if (!img) return base::Fail(img.error());
      image_ = std::move(*img);
    }
    PELKO_RETURN_IF_ERROR(image_->Grab(conn_->Root(), x0, y0));
    Image out{
        .width = x1 - x0, .height = y1 - y0, .bytes_per_row = static_cast<size_t>(x1 - x0) * 4};
    out.pixels.resize(out.bytes_per_row * out.height);
    image_->CopyTo(out.pixels.data(), out.bytes_per_row);
    return out;
  }

  base::Result<void> PostEvent(const Event& e) override {
    if (!has_xtest_) return base::Ok();
    // Keys go through the keyboard's own connection and lock.
    if (e.type == EventType::kKeyDown || e.type == EventType::kKeyUp) return PostKey(e);
    std::lock_guard lock(mu_);
    ::Display* dpy = conn_->Get();
    auto move = [&] {
      // The protocol carries 16-bit coordinates: beyond them a place would wrap around,
      // so it is brought onto the screen first, as the pointer itself would be.
      const Rect screen = RootBounds(dpy);
      const Point at = ClampToScreens(e.location, std::span(&screen, 1));
      XTestFakeMotionEvent(dpy, -1, static_cast<int>(std::trunc(at.x)),
                           static_cast<int>(std::trunc(at.y)), CurrentTime);
    };
    auto button = [&](bool press) {
      unsigned int b = e.button == MouseButton::kRight    ? 3
                       : e.button == MouseButton::kCenter ? 2
                                                          : 1;
      move();  // X buttons act where the pointer is: bring it to the event's place first
      XTestFakeButtonEvent(dpy, b, press, CurrentTime);
    };
    switch (e.type) {
      case EventType::kMouseMoved:
      case EventType::kLeftMouseDragged:
      case EventType::kRightMouseDragged:
      case EventType::kOtherMouseDragged:
        move();
        break;
      case EventType::kLeftMouseDown:
      case EventType::kRightMouseDown:
      case EventType::kOtherMouseDown:
        button(true);
        break;
      case EventType::kLeftMouseUp:
      case EventType::kRightMouseUp:
      case EventType::kOtherMouseUp:
        button(false);
        break;
      case EventType::kScrollWheel: {
        auto clicks = [&](int32_t amount, unsigned int positive, unsigned int negative) {
          unsigned int b = amount > 0 ? positive : negative;
          for (int i = WheelClicks(amount, e.scroll_unit); i > 0; --i) {
            XTestFakeButtonEvent(dpy, b, True, CurrentTime);
            XTestFakeButtonEvent(dpy, b, False, CurrentTime);
          }
        };
        clicks(e.wheel1, 4, 5);  // positive: up
        clicks(e.wheel2, 6, 7);  // positive: left
        break;
      }
      default:
        break;
    }
    XSync(dpy, False);
    return base::Ok();
  }

  base::Result<void> InputFree(InputDevice device) override {
    if (!has_xtest_) return base::Ok();
    if (device == InputDevice::kKeyboard) return keyboard_->Free();
    std::lock_guard lock(mu_);
    ::Display* dpy = conn_->Get();
    const int status = XGrabPointer(dpy, conn_->Root(), False, 0, GrabModeAsync, GrabModeAsync,
                                    None, None, CurrentTime);
    if (status == GrabSuccess) {
      XUngrabPointer(dpy, CurrentTime);
      XSync(dpy, False);
    } else if (status == AlreadyGrabbed || status == GrabFrozen) {
      return base::Fail(
          base::Error("the pointer is grabbed by another X client: nothing was posted"));
    }
    return base::Ok();
  }

  base::Result<void> PostKey(const Event& e) {
    const bool down = e.type == EventType::kKeyDown;
    if (!e.unicode.empty()) return down ? keyboard_->Type(e.unicode) : base::Ok();
    const uint32_t keysym = e.keysym != 0 ? e.keysym : PostedKeySym(e.key_code).value_or(0);
    return keyboard_->Key(keysym, down);
  }

  Point PointerLocation() override {
    std::lock_guard lock(mu_);
    ::Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(conn_->Get(), conn_->Root(), &root, &child, &x, &y, &wx, &wy, &mask);
    return {static_cast<double>(x), static_cast<double>(y)};
  }

  // The display answered when this desktop was made; capture needs nothing more.
  bool PreflightScreenCaptureAccess() override { return true; }
  bool RequestScreenCaptureAccess() override { return true; }
  bool AccessibilityTrusted() override { return has_xtest_; }

  base::Result<void> CanPostEvents() override {
    if (has_xtest_) return base::Ok();
    return base::Fail(base::Error("input events cannot be posted: the X server has no XTEST"));
  }

  std::optional<int32_t> FocusedApplicationPID() override {
    std::lock_guard lock(mu_);
    return FocusedPID(*conn_);
  }

  std::optional<AccessibilityReply> FocusedAppAccessibility() override { return std::nullopt; }

  // The opener runs in a session of its own and is never ended: the browser it starts is
  // the user's to keep. It is watched for a moment, since one that finds no handler
  // says so only through its exit status.
  base::Result<void> OpenURL(std::string_view url) override {
    return base::StartDetached({.argv = {"xdg-open", std::string(url)}}, kOpenerWatch);
  }
  base::Result<void> OpenURLWatched(std::string_view url, const base::Context& watch) override {
    return base::WatchDetached(watch, {.argv = {"xdg-open", std::string(url)}});
  }

  void ShowDialog(const Dialog& d) override {
    std::string button = d.button.empty() ? "OK" : d.button;
    // No time limit: the dialog stays until a person dismisses it (exit status 0).
    auto shown = base::RunSubprocess(base::Context::Background(),
                                     {.argv = {"xmessage", "-title", d.title, "-center", "-buttons",
                                               button + ":0", "-default", button, d.message}});
    if (!shown || shown->exit_code != 0) fmt::print(stderr, "{}\n{}\n", d.title, d.message);
  }

 private:
  std::mutex mu_;
  std::unique_ptr<Connection> conn_;
  const bool has_xtest_;
  std::unique_ptr<Keyboard> keyboard_;
  std::unique_ptr<ShmImage> image_;  // the last window-list image's, reused for its size
  std::mutex list_mu_;
  std::unique_ptr<Connection> list_conn_;  // the listings', opened on first use
  DispatchQueue completions_{"com.pelko.x11.completions"};
};

}  // namespace x11

base::Result<std::shared_ptr<Desktop>> NewX11Desktop(std::string_view display_name) {
  auto conn = x11::Connection::Open(display_name);
  if (!conn) return base::Fail(conn.error());
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  bool xtest = XTestQueryExtension((*conn)->Get(), &event_base, &error_base, &major, &minor);
  if (!xtest) base::LogLine("[Desktop] XTEST extension not present: input events cannot be posted");
  auto keyboard = x11::Keyboard::Open(display_name);
  if (!keyboard) return base::Fail(keyboard.error());
  return std::shared_ptr<Desktop>(
      std::make_shared<x11::X11Desktop>(std::move(*conn), xtest, std::move(*keyboard)));
}

}  // namespace desktop
