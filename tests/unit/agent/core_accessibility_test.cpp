/*
 * Tests CoreAccessibility against a headless desktop by interposing the core's C entry points in
 * the test executable. The two query functions forward to the real library through
 * dlsym(RTLD_NEXT) and note each buffer the core hands out in `stored`; pelko_free_buffer notes
 * each release in `released`. Each test scripts the desktop's reply, calls the bridge, and checks
 * the parsed result, the log line and that exactly the stored buffer was released once.
 */
#include "agent/core_accessibility.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "base/log.h"
#include "core/pelko_core.h"
#include "desktop/headless/headless_desktop.h"

// The bridge calls these through the executable, which forwards to the real core library
// and notes what the core stored and what the bridge handed back.
namespace {

// A buffer by address and byte count, compared by identity to match each release to what was
// stored.
struct Stored {
  uint8_t* data;
  uint64_t size;
};
std::vector<Stored> stored;
std::vector<Stored> released;
// When set, pelko_check_permissions answers this instead of asking the core: a status
// and, on success, a text in a buffer of the test's own.
std::optional<std::pair<int32_t, std::string>> permissions_override;
std::vector<uint8_t*> own_buffers;

// RTLD_NEXT skips this executable's own definitions, so the call reaches the real library.
template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Notes the buffer only on status 0, so a failed call leaves `stored` empty.
int32_t Record(const char* name, uint8_t** out, uint64_t* size) {
  static auto ax = Next<int32_t (*)(uint8_t**, uint64_t*)>("pelko_ax_focused_app");
  static auto perms = Next<int32_t (*)(uint8_t**, uint64_t*)>("pelko_check_permissions");
  int32_t status = (std::string_view(name) == "ax" ? ax : perms)(out, size);
  if (status == 0) stored.push_back({*out, *size});
  return status;
}

}  // namespace

extern "C" int32_t pelko_ax_focused_app(uint8_t** out, uint64_t* size) {
  return Record("ax", out, size);
}
extern "C" int32_t pelko_check_permissions(uint8_t** out, uint64_t* size) {
  if (!permissions_override) return Record("perms", out, size);
  auto [status, text] = *permissions_override;
  if (status != 0) return status;
  // Copied without a terminator; an empty text still gets a one-byte allocation with size 0.
  auto* buffer = static_cast<uint8_t*>(std::malloc(text.size() + 1));
  std::memcpy(buffer, text.data(), text.size());
  own_buffers.push_back(buffer);
  *out = buffer;
  *size = text.size();
  stored.push_back({*out, *size});
  return 0;
}
// Every release is noted, even null with size 0; buffers from own_buffers are freed here, and all
// others go to the real function.
extern "C" void pelko_free_buffer(uint8_t* data, uint64_t size) {
  static auto real = Next<void (*)(uint8_t*, uint64_t)>("pelko_free_buffer");
  released.push_back({data, size});
  if (auto it = std::find(own_buffers.begin(), own_buffers.end(), data); it != own_buffers.end()) {
    own_buffers.erase(it);
    std::free(data);
    return;
  }
  real(data, size);
}

namespace agent {
namespace {

class CoreAccessibilityTest : public ::testing::Test {
 protected:
  // Installs the headless desktop and keeps the previous one for TearDown to restore.
  void SetUp() override {
    previous_ = desktop::Install(headless_);
    stored.clear();
    released.clear();
  }
  void TearDown() override {
    desktop::Install(previous_);
    // Clearing the override keeps one test's scripted permission answer out of the next.
    permissions_override.reset();
  }

  // A nullopt JSON scripts a success that stores no data.
  void Reply(std::optional<std::string> json, int32_t status = 0) {
    headless_->SetAccessibilityReply(desktop::AccessibilityReply{status, std::move(json)});
  }
  // Exactly one release, of exactly what the core stored.
  void ExpectReleasedOnce() {
    // ASSERT failures return from this helper only; the calling test keeps running.
    ASSERT_EQ(stored.size(), 1u);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].data, stored[0].data);
    EXPECT_EQ(released[0].size, stored[0].size);
  }

  std::shared_ptr<desktop::HeadlessDesktop> headless_ = desktop::HeadlessDesktop::New();
  std::shared_ptr<desktop::Desktop> previous_;
  CoreAccessibility bridge_;
};

// Roles outside the known set, or empty, become unknown; ids follow array order; missing
// coordinates give 0 and a missing interactable gives false; confidence is 1.0 in each.
TEST_F(CoreAccessibilityTest, ElementsKeepOrderIdsAndMapUnknownRoles) {
  Reply(R"([{"role":"button","label":"OK","x1":1,"y1":2,"x2":3,"y2":4,"interactable":true},
            {"role":"AXPopUpButton","label":"Size","x1":-5,"y1":0,"x2":7,"y2":9},
            {"role":"","label":"","extra":[1,2]}])");
  base::LogCapture log;
  auto elements = bridge_.FocusedAppElements();
  ASSERT_TRUE(elements) << elements.error().Text();
  ASSERT_EQ(elements->size(), 3u);
  EXPECT_EQ((*elements)[0], (UIElement{0, "button", "OK", 1, 2, 3, 4, 1.0, true}));
  EXPECT_EQ((*elements)[1], (UIElement{1, "unknown", "Size", -5, 0, 7, 9, 1.0, false}));
  EXPECT_EQ((*elements)[2], (UIElement{2, "unknown", "", 0, 0, 0, 0, 1.0, false}));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[AX] FocusedAppElements: 3 elements"});
  ExpectReleasedOnce();
}

TEST_F(CoreAccessibilityTest, EmptyArrayAndNullGiveNoElements) {
  for (const char* json : {"[]", "null"}) {
    SCOPED_TRACE(json);
    // Cleared per case, since ExpectReleasedOnce demands exactly one entry in each.
    stored.clear();
    released.clear();
    Reply(json);
    base::LogCapture log;
    auto elements = bridge_.FocusedAppElements();
    ASSERT_TRUE(elements);
    EXPECT_TRUE(elements->empty());
    EXPECT_TRUE(log.Contains("[AX] FocusedAppElements: 0 elements"));
    ExpectReleasedOnce();
  }
}

// Each malformed answer fails with the "parse AX JSON: " prefix, and the core's buffer is still
// freed exactly once.
TEST_F(CoreAccessibilityTest, UnreadableAnswersFailAndStillReleaseTheBuffer) {
  const char* cases[] = {
      R"([{"role":"button","x1":10.5}])",  // a fractional coordinate
      R"([{"role":"button","x1":"10"}])",  // a quoted one
      R"({"role":"button"})",              // not an array
      R"([{"role":3}])",                   // a role that is no text
      R"([{"interactable":"yes"}])",
      R"([1])",
      R"([{"role":"button")",  // cut short
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    stored.clear();
    released.clear();
    Reply(json);
    auto elements = bridge_.FocusedAppElements();
    ASSERT_FALSE(elements);
    EXPECT_TRUE(elements.error().Text().starts_with("parse AX JSON: ")) << elements.error().Text();
    ExpectReleasedOnce();
  }
}

// A success with no data still releases once, with null and 0; nothing reaches `stored`, so
// ExpectReleasedOnce cannot apply.
TEST_F(CoreAccessibilityTest, ASuccessThatStoresNothingIsReleasedWithNullAndZero) {
  Reply(std::nullopt);
  auto elements = bridge_.FocusedAppElements();
  ASSERT_FALSE(elements);
  EXPECT_TRUE(elements.error().Text().starts_with("parse AX JSON: "));
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].data, nullptr);
  EXPECT_EQ(released[0].size, 0u);
}

// A nonzero status, positive or negative, reports its code and frees nothing, since the core
// stored no buffer.
TEST_F(CoreAccessibilityTest, AFailedStatusIsAnErrorAndNothingIsReleased) {
  Reply("[]", 3);
  auto elements = bridge_.FocusedAppElements();
  ASSERT_FALSE(elements);
  EXPECT_EQ(elements.error().Text(), "pelko_ax_focused_app failed: error code 3");
  EXPECT_TRUE(released.empty());
  Reply("[]", -7);
  EXPECT_EQ(bridge_.FocusedAppElements().error().Text(),
            "pelko_ax_focused_app failed: error code -7");
}

TEST_F(CoreAccessibilityTest, PermissionsFollowTheGrantsWithTheLogLine) {
  // SetGrants(false, true) yields accessibility granted and screen recording not, as the
  // expectations below show.
  headless_->SetGrants(false, true);
  base::LogCapture log;
  PermissionStatus p = bridge_.CheckPermissions();
  EXPECT_TRUE(p.Accessibility);
  EXPECT_FALSE(p.ScreenRecording);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "[AX] Permissions: accessibility=true, screen_recording=false"});
  ExpectReleasedOnce();
}

// A missing key reads as false; a wrongly typed value or a non-object gives false for both with a
// parse message; a failed status logs its code and releases nothing.
TEST_F(CoreAccessibilityTest, PermissionAnswersThatAreMissingKeysFailedOrUnreadable) {
  struct Case {
    int32_t status;
    std::string json;
    PermissionStatus want;
    const char* log;
    bool released;
  };
  const Case cases[] = {
      {0,
       R"({"accessibility": true})",
       {true, false},
       "[AX] Permissions: accessibility=true, screen_recording=false",
       true},
      {0,
       R"({"screen_recording": true, "other": 1})",
       {false, true},
       "[AX] Permissions: accessibility=false, screen_recording=true",
       true},
      {0,
       R"({"accessibility": true, "screen_recording": "yes"})",
       {false, false},
       "[AX] parse permissions JSON: ",
       true},
      {0, "[true, true]", {false, false}, "[AX] parse permissions JSON: ", true},
      {0, "", {false, false}, "[AX] parse permissions JSON: ", true},
      {5, "", {false, false}, "[AX] pelko_check_permissions failed: error code 5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    stored.clear();
    released.clear();
    // Bypasses the core, so any text, even an empty one, reaches the bridge.
    permissions_override = {c.status, c.json};
    base::LogCapture log;
    PermissionStatus p = bridge_.CheckPermissions();
    EXPECT_EQ(p.Accessibility, c.want.Accessibility);
    EXPECT_EQ(p.ScreenRecording, c.want.ScreenRecording);
    // One log line per check, whatever the outcome.
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_TRUE(log.Lines()[0].starts_with(c.log)) << log.Lines()[0];
    if (c.released)
      ExpectReleasedOnce();
    else
      EXPECT_TRUE(released.empty());
  }
}

// The bridge asks whichever desktop is installed at call time, so installing a granting one
// changes the answer without a new bridge.
TEST_F(CoreAccessibilityTest, RequestScreenCaptureReturnsTheCoresAnswer) {
  headless_->SetGrants(false, true);
  EXPECT_FALSE(bridge_.RequestScreenCapture());
  auto c = desktop::HeadlessConfig{};
  c.screen_capture_granted = false;
  c.grant_screen_capture_on_request = true;
  auto granting = desktop::HeadlessDesktop::New(c);
  // TearDown reinstalls previous_, which also undoes this swap.
  desktop::Install(granting);
  EXPECT_TRUE(bridge_.RequestScreenCapture());
  EXPECT_EQ(granting->ScreenCaptureRequests(), 1);
}

}  // namespace
}  // namespace agent
