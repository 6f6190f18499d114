/*
 * Exercises the core's C-style entry points against a headless desktop whose grants, focused
 * elements and raw replies each test sets. Producing functions hand back a buffer and size through
 * out-parameters, which the caller releases with pelko_free_buffer. The tests check the JSON they
 * produce, that a nonzero status or an absent reply stores nothing, and that null out-pointers are
 * refused.
 */
#include "core/pelko_core.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "desktop/headless/headless_desktop.h"

namespace {

// Installs a headless desktop for one test and puts the previous one back.
class CoreTest : public ::testing::Test {
 protected:
  // Install returns the desktop it replaces, which TearDown puts back.
  void SetUp() override { previous_ = desktop::Install(headless_); }
  void TearDown() override { desktop::Install(previous_); }

  // Calls a producing function; the text it stored, or the status when it failed.
  static std::pair<int32_t, std::string> Call(int32_t (*fn)(uint8_t**, uint64_t*)) {
    uint8_t* data = nullptr;
    uint64_t size = 0;
    int32_t status = fn(&data, &size);
    std::string text(reinterpret_cast<char*>(data), size);
    // Freed only on success, because a failing call leaves data null and size zero.
    if (status == 0) pelko_free_buffer(data, size);
    return {status, text};
  }

  std::shared_ptr<desktop::HeadlessDesktop> headless_ = desktop::HeadlessDesktop::New();
  std::shared_ptr<desktop::Desktop> previous_;
};

TEST_F(CoreTest, PermissionsComeFromTheDesktopsGrants) {
  // All four grant combinations. The JSON comparison is by value, so key order in the text does
  // not matter here.
  for (bool screen : {false, true})
    for (bool ax : {false, true}) {
      headless_->SetGrants(screen, ax);
      auto [status, text] = Call(pelko_check_permissions);
      ASSERT_EQ(status, 0);
      auto j = nlohmann::json::parse(text);
      EXPECT_EQ(j, (nlohmann::json{{"accessibility", ax}, {"screen_recording", screen}}));
    }
}

TEST_F(CoreTest, RequestScreenCaptureAsksTheDesktop) {
  headless_->SetGrants(false, true);
  // With screen recording not granted the request returns false, and the desktop counts exactly
  // one request.
  EXPECT_FALSE(pelko_request_screen_capture());
  EXPECT_EQ(headless_->ScreenCaptureRequests(), 1);
}

TEST_F(CoreTest, FocusedAppHandsOnTheConfiguredElements) {
  auto [status, text] = Call(pelko_ax_focused_app);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(text, "[]");

  headless_->SetFocusedElements(
      42, {{"button", "OK", 10, 20, 110, 50, true}, {"text_field", "名前", 10, 60, 310, 90, true}});
  std::tie(status, text) = Call(pelko_ax_focused_app);
  EXPECT_EQ(status, 0);
  // Compared as exact text: key order, compact formatting and the unescaped UTF-8 label are all
  // part of what is handed on.
  EXPECT_EQ(
      text,
      R"([{"role":"button","label":"OK","x1":10,"y1":20,"x2":110,"y2":50,"interactable":true},)"
      R"({"role":"text_field","label":"名前","x1":10,"y1":60,"x2":310,"y2":90,"interactable":true}])");
}

TEST_F(CoreTest, RawRepliesPassThroughAndFailuresStoreNothing) {
  // A nonzero raw status becomes the return value, and its JSON is not stored.
  headless_->SetAccessibilityReply(desktop::AccessibilityReply{.status = 3, .json = "[]"});
  uint8_t* data = nullptr;
  uint64_t size = 0;
  EXPECT_EQ(pelko_ax_focused_app(&data, &size), 3);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);

  headless_->SetAccessibilityReply(desktop::AccessibilityReply{.status = 0, .json = std::nullopt});
  EXPECT_EQ(pelko_ax_focused_app(&data, &size), 0);
  EXPECT_EQ(data, nullptr);

  // A null pointer for either out-parameter is refused before anything is stored.
  EXPECT_EQ(pelko_ax_focused_app(nullptr, &size), PELKO_CORE_BAD_ARGUMENT);
  EXPECT_EQ(pelko_check_permissions(&data, nullptr), PELKO_CORE_BAD_ARGUMENT);
  pelko_free_buffer(nullptr, 0);  // ignored
}

}  // namespace
