#include "desktop/desktop.h"

#include <cstdlib>
#include <mutex>

#include "base/log.h"
#include "desktop/headless/headless_desktop.h"
#include "desktop/x11/x11_desktop.h"

namespace desktop {
namespace {

std::mutex mu;
std::shared_ptr<Desktop> current;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::shared_ptr<Desktop> Headless() {
  HeadlessConfig config;
  if (std::string text = Env("PELKO_HEADLESS"); !text.empty()) {
    if (auto c = HeadlessConfigFromJSON(text)) {
      config = std::move(*c);
    } else {
      base::Logf("[Desktop] {} (using the default headless desktop)", c.error().Text());
    }
  }
  return HeadlessDesktop::New(std::move(config));
}

}  // namespace

std::shared_ptr<Desktop> ChooseDesktop() {
  const std::string choice = Env("PELKO_DESKTOP");
  const std::string display = Env("DISPLAY");
  if (choice == "headless") {
    base::LogLine("[Desktop] Using the headless desktop (PELKO_DESKTOP=headless)");
    return Headless();
  }
  if (choice != "" && choice != "x11")
    base::Logf("[Desktop] Unknown PELKO_DESKTOP {:?}, choosing by the display", choice);
  if (display.empty()) {
    base::LogLine(
        choice == "x11"
            ? "[Desktop] PELKO_DESKTOP=x11 but DISPLAY is not set; using the headless desktop"
            : "[Desktop] Using the headless desktop (DISPLAY is not set)");
    return Headless();
  }
  auto x11 = NewX11Desktop(display);
  if (!x11) {
    base::Logf("[Desktop] Using the headless desktop: {}", x11.error().Text());
    return Headless();
  }
  base::Logf("[Desktop] Using the X11 desktop on {}", display);
  return std::move(*x11);
}

Desktop& Get() {
  std::lock_guard lock(mu);
  if (!current) current = ChooseDesktop();
  return *current;
}

std::shared_ptr<Desktop> Install(std::shared_ptr<Desktop> desktop) {
  std::lock_guard lock(mu);
  std::swap(current, desktop);
  return desktop;
}

std::optional<Display> MainDisplay(Desktop& d) {
  auto displays = d.Displays();
  if (displays.empty()) return std::nullopt;
  return displays.front();
}

}  // namespace desktop
