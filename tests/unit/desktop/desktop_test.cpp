/*
 * Tests how ChooseDesktop picks a desktop from PELKO_DESKTOP and DISPLAY, logging one line for the
 * choice. Also tests how the headless desktop is set up from the PELKO_HEADLESS JSON, and that
 * unreadable JSON falls back to the defaults. ScopedEnv changes the environment only for one case,
 * and LogCapture collects what is logged. The last test checks that Install swaps the process
 * desktop that Get returns.
 */
#include "desktop/desktop.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/log.h"
#include "desktop/headless/headless_desktop.h"

namespace desktop {
namespace {

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Saves the old value before changing it, so the destructor can put it back. A null value unsets
  // the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // Restores the saved value, or unsets a variable that was not set before. Objects are destroyed
  // in reverse order, so DISPLAY is restored before PELKO_DESKTOP.
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Not copied: the caller's string must outlive the object, as the literals used here do.
  const char* name_;
  std::optional<std::string> old_;
};

// A null pelko_desktop or display leaves that variable unset. log_fragment must appear in the
// single logged line.
struct ChoiceCase {
  const char* pelko_desktop;
  const char* display;
  std::string_view name;
  const char* log_fragment;
};

TEST(ChooseDesktopTest, ChoosesByPelkoDesktopAndTheDisplayWithOneLogLine) {
  const ChoiceCase cases[] = {
      {"headless", ":0", "headless",
       "[Desktop] Using the headless desktop (PELKO_DESKTOP=headless)"},
      {nullptr, nullptr, "headless", "[Desktop] Using the headless desktop (DISPLAY is not set)"},
      {"x11", nullptr, "headless", "PELKO_DESKTOP=x11 but DISPLAY is not set"},
      // A display number nobody serves: the X11 desktop cannot connect.
      {nullptr, ":987", "headless", "[Desktop] Using the headless desktop: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log_fragment);
    // Declared inside the loop, so each case's environment is undone before the next case.
    ScopedEnv choice("PELKO_DESKTOP", c.pelko_desktop);
    ScopedEnv display("DISPLAY", c.display);
    base::LogCapture log;
    auto d = ChooseDesktop();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Name(), c.name);
    // Each choice logs exactly one line, including when it falls back.
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_TRUE(log.Contains(c.log_fragment)) << log.Lines()[0];
  }
}

TEST(ChooseDesktopTest, PelkoHeadlessConfiguresTheHeadlessDesktop) {
  ScopedEnv choice("PELKO_DESKTOP", "headless");
  // Scale 2 doubles the points: 1512×982 gives 3024×1964 pixels. screen_capture false makes the
  // preflight fail, while accessibility, not set here, still reads as trusted.
  ScopedEnv config("PELKO_HEADLESS",
                   R"({"displays":[{"width":1512,"height":982,"scale":2,"refresh_hz":120}],
                       "windows":[{"id":7,"title":"Notes","app":"notes","bundle_id":"org.notes"}],
                       "screen_capture":false})");
  base::LogCapture log;
  auto d = ChooseDesktop();
  auto displays = d->Displays();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].bounds.width, 1512);
  EXPECT_EQ(displays[0].pixel_width, 3024);
  EXPECT_EQ(displays[0].pixel_height, 1964);
  EXPECT_EQ(displays[0].refresh_rate_hz, 120);
  EXPECT_FALSE(d->PreflightScreenCaptureAccess());
  EXPECT_TRUE(d->AccessibilityTrusted());
}

TEST(ChooseDesktopTest, UnreadablePelkoHeadlessFallsBackToTheDefaults) {
  // Covers broken JSON, a non-object, no displays, a negative width and an oversized width; each
  // one must log and use the default display.
  for (const char* bad :
       {"{", "[]", R"({"displays":[]})", R"({"displays":[{"width":-1,"height":5}]})",
        R"({"displays":[{"width":100000,"height":5}]})"}) {
    SCOPED_TRACE(bad);
    ScopedEnv choice("PELKO_DESKTOP", "headless");
    ScopedEnv config("PELKO_HEADLESS", bad);
    base::LogCapture log;
    auto d = ChooseDesktop();
    EXPECT_TRUE(log.Contains("PELKO_HEADLESS"));
    EXPECT_TRUE(log.Contains("(using the default headless desktop)"));
    ASSERT_EQ(d->Displays().size(), 1u);
    EXPECT_EQ(d->Displays()[0].bounds.width, HeadlessConfig::DefaultDisplay().bounds.width);
  }
}

TEST(InstallTest, InstalledDesktopIsTheProcessDesktop) {
  auto h = HeadlessDesktop::New();
  // Install returns the desktop it replaces; reinstalling that one restores the process state for
  // later tests.
  auto previous = Install(h);
  EXPECT_EQ(&Get(), h.get());
  Install(previous);
}

}  // namespace
}  // namespace desktop
