// The input controller on a private Xvfb with openbox, against real X clients.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/desktop.h"
#include "desktop/x11/x11_desktop.h"
#include "input/input_controller.h"
#include "subprocess.h"
#include "xvfb_session.h"

namespace input {
namespace {

using namespace std::chrono_literals;

class InputControllerX11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testsupport::XvfbAvailable()) return;
    x_ = testsupport::XvfbSession::Start();
    auto d = desktop::NewX11Desktop(x_->Display());
    ASSERT_TRUE(d) << d.error().Text();
    previous_ = desktop::Install(std::move(*d));
  }
  static void TearDownTestSuite() {
    if (!x_) return;
    desktop::Install(previous_);
    x_.reset();
  }
  void SetUp() override {
    if (!x_) GTEST_SKIP() << "Xvfb or openbox is not installed";
  }

  // The desktop's view of window `id` once it is listed (and, when given, once `ok`).
  static std::optional<desktop::Window> FindWindow(
      uint32_t id, std::function<bool(const desktop::Window&)> ok = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::promise<base::Result<desktop::ShareableContent>> p;
      desktop::Get().GetShareableContent(true, [&](auto r) { p.set_value(std::move(r)); });
      if (auto content = p.get_future().get())
        for (const auto& w : content->windows)
          if (w.id == id && w.frame.width > 0 && (!ok || ok(w))) return w;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // Starts the probe client and waits for its window.
  static std::pair<std::unique_ptr<testsupport::Subprocess>, desktop::Window> Probe(
      const std::string& geometry) {
    auto p =
        x_->Run({PELKO_TEST_BIN_DIR "/pelko-x-probe", "--title", "input", "--geometry", geometry});
    auto ready = p->ReadLine(10s);
    EXPECT_TRUE(ready && ready->starts_with("ready 0x")) << ready.value_or("(nothing)");
    uint32_t id = ready ? static_cast<uint32_t>(std::stoul(ready->substr(6), nullptr, 16)) : 0;
    auto w = FindWindow(id);
    EXPECT_TRUE(w) << "window never listed";
    return {std::move(p), w.value_or(desktop::Window{})};
  }

  // The next line of `p` that starts with `prefix`.
  static std::optional<std::string> Expect(testsupport::Subprocess& p, const std::string& prefix) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = p.ReadLine(500ms);
      if (line && line->starts_with(prefix)) return line;
    }
    return std::nullopt;
  }

  static inline std::unique_ptr<testsupport::XvfbSession> x_;
  static inline std::shared_ptr<desktop::Desktop> previous_;
};

TEST_F(InputControllerX11Test, TypedTextArrivesAsItWasWritten) {
  auto [probe, window] = Probe("300x200+200+200");
  auto input = NewInputController();
  // Click into the client area for the keyboard focus (the title bar is on top).
  const int x = static_cast<int>(window.frame.x + window.frame.width / 2);
  const int y = static_cast<int>(window.frame.y + window.frame.height * 0.7);
  ASSERT_TRUE(input->Click(x, y, MouseLeft));
  ASSERT_TRUE(Expect(*probe, "button release 1"));

  const std::string text = "Hello, 世界 ✓";
  ASSERT_TRUE(input->Type(base::Context::Background(), text));
  std::string received;
  while (received.size() < text.size()) {
    auto line = Expect(*probe, "key press");
    ASSERT_TRUE(line) << "received so far: " << received;
    received += line->substr(line->find("text=") + 5);  // empty for Shift
  }
  EXPECT_EQ(received, text);
}

TEST_F(InputControllerX11Test, DraggingTheTitleBarMovesTheWindow) {
  auto [probe, before] = Probe("240x160+100+150");
  auto input = NewInputController();
  // A point on the title bar, above the client area.
  const int x = static_cast<int>(before.frame.x + before.frame.width / 2);
  const int y = static_cast<int>(before.frame.y + 8);
  ASSERT_TRUE(input->Drag(base::Context::Background(), x, y, x + 300, y + 120));

  auto after = FindWindow(before.id, [&](const desktop::Window& w) {
    return w.frame.x != before.frame.x || w.frame.y != before.frame.y;
  });
  ASSERT_TRUE(after) << "the window did not move";
  EXPECT_EQ(after->frame.x, before.frame.x + 300);
  EXPECT_EQ(after->frame.y, before.frame.y + 120);
  auto p = input->GetMousePosition();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (MousePosition{x + 300, y + 120}));
}

// An X server without XTEST drops every synthetic event: each operation that posts one
// says so instead of answering success, and reading the pointer still works.
TEST(InputControllerNoXTestTest, PostingOperationsFail) {
  if (!testsupport::XvfbAvailable()) GTEST_SKIP() << "Xvfb or openbox is not installed";
  auto x = testsupport::XvfbSession::Start({.window_manager = false, .xtest = false});
  auto d = desktop::NewX11Desktop(x->Display());
  ASSERT_TRUE(d) << d.error().Text();
  auto previous = desktop::Install(std::move(*d));
  auto input = NewInputController();
  const std::vector<std::pair<const char*, std::function<base::Result<void>()>>> ops = {
      {"Click", [&] { return input->Click(10, 10, MouseLeft); }},
      {"DoubleClick", [&] { return input->DoubleClick(10, 10); }},
      {"Drag", [&] { return input->Drag(base::Context::Background(), 10, 10, 20, 20); }},
      {"Hotkey",
       [&] {
         return input->Hotkey(base::Context::Background(), {KeyCommand, KeyS});
       }},
      {"KeyDown", [&] { return input->KeyDown(KeyS); }},
      {"KeyPress", [&] { return input->KeyPress(KeyS); }},
      {"KeyUp", [&] { return input->KeyUp(KeyS); }},
      {"MoveTo", [&] { return input->MoveTo(10, 10); }},
      {"MoveToSmooth",
       [&] { return input->MoveToSmooth(base::Context::Background(), 50, 50, 100); }},
      {"Scroll", [&] { return input->Scroll(10, 10, 0, 40); }},
      {"Type", [&] { return input->Type(base::Context::Background(), "hi"); }},
  };
  for (const auto& [name, op] : ops) {
    auto r = op();
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Text(), "input events cannot be posted: the X server has no XTEST") << name;
  }
  EXPECT_TRUE(input->GetMousePosition());
  desktop::Install(previous);
}

}  // namespace
}  // namespace input
