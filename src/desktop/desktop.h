#pragma once
// desktop::Desktop: everything the system's native code asks of the platform: displays,
// shareable content, capture streams, window-list images, synthetic input, the pointer,
// the screen-capture and accessibility grants, opening a URL and a blocking dialog.
//
// Two implementations exist, an X11 desktop and an in-memory headless one. The process
// has one, chosen at the first call of desktop::Get() by PELKO_DESKTOP ("x11" or
// "headless"; unset: x11 when $DISPLAY answers, else headless) and named in one log
// line. Tests install a configured desktop with desktop::Install before anything uses it.
//
//   desktop::Desktop& d = desktop::Get();
//   d.PostEvent(desktop::KeyboardEvent(36, true));
//
// Implementations are thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop/accessibility.h"
#include "desktop/content.h"
#include "desktop/event.h"
#include "desktop/geometry.h"
#include "desktop/image.h"
#include "desktop/stream.h"

namespace desktop {

// A modal notice with one button.
struct Dialog {
  std::string title;
  std::string message;
  std::string button;
};

using ContentCompletion = std::function<void(base::Result<ShareableContent>)>;

class Desktop {
 public:
  virtual ~Desktop() = default;

  // "x11" or "headless".
  [[nodiscard]] virtual std::string_view Name() const = 0;

  // Displays, the main one first; empty when none answers.
  [[nodiscard]] virtual std::vector<Display> Displays() = 0;

  // A snapshot of displays, windows (front to back) and applications, delivered to `done`
  // on a thread of the desktop's own. `on_screen_only` leaves out windows not shown.
  virtual void GetShareableContent(bool on_screen_only, ContentCompletion done) = 0;

  [[nodiscard]] virtual std::unique_ptr<Stream> CreateStream(ContentFilter filter,
                                                             StreamConfiguration config) = 0;

  // Everything on screen inside `rect` (global points), at the display's pixel scale.
  [[nodiscard]] virtual base::Result<Image> WindowListImage(Rect rect) = 0;

  // Posts one synthetic event into the system's input stream: ask CanPostEvents first.
  // A key event fails, posting nothing, when this keyboard cannot make its key or text
  // (a chord key or a character no key gives, naming it).
  virtual base::Result<void> PostEvent(const Event& event) = 0;
  // Whether posted events reach the input stream; the reason when they cannot.
  [[nodiscard]] virtual base::Result<void> CanPostEvents() { return base::Ok(); }
  // Whether events of `device` would reach the applications now; fails while another
  // client holds that device (an X grab), when they would go to it or nowhere instead.
  [[nodiscard]] virtual base::Result<void> InputFree(InputDevice device) {
    (void)device;
    return base::Ok();
  }
  [[nodiscard]] virtual Point PointerLocation() = 0;

  [[nodiscard]] virtual bool PreflightScreenCaptureAccess() = 0;
  // Asks for the grant where the platform can; whether it is held afterwards.
  [[nodiscard]] virtual bool RequestScreenCaptureAccess() = 0;
  [[nodiscard]] virtual bool AccessibilityTrusted() = 0;

  // The process id of the application that has the keyboard focus, when known.
  [[nodiscard]] virtual std::optional<int32_t> FocusedApplicationPID() = 0;
  // The desktop's own answer for the focused application's elements; absent when the
  // platform's accessibility bus is to be asked instead.
  [[nodiscard]] virtual std::optional<AccessibilityReply> FocusedAppAccessibility() = 0;

  // Opens `url` with the default handler without waiting for it.
  [[nodiscard]] virtual base::Result<void> OpenURL(std::string_view url) = 0;
  // Opens `url` likewise and watches the opener until it ends or `watch` ends, so that a
  // late failure is reported too; one still running then is left to run.
  [[nodiscard]] virtual base::Result<void> OpenURLWatched(std::string_view url,
                                                          const base::Context& watch) {
    (void)watch;
    return OpenURL(url);
  }
  // Shows `dialog` and returns once it is dismissed (at once where none can be shown).
  virtual void ShowDialog(const Dialog& dialog) = 0;
};

// The process desktop, chosen at the first call.
[[nodiscard]] Desktop& Get();

// What Get() would choose now from the environment, with its one log line.
[[nodiscard]] std::shared_ptr<Desktop> ChooseDesktop();

// Replaces the process desktop and returns the previous one (null when none was chosen).
// Nothing may be using the previous desktop while it is replaced.
std::shared_ptr<Desktop> Install(std::shared_ptr<Desktop> desktop);

// The main display of `d`, or nothing when it has none.
[[nodiscard]] std::optional<Display> MainDisplay(Desktop& d);

}  // namespace desktop
