/*
 * Queries the core for the focused application while a real X server runs under Xvfb, with the X11
 * desktop installed for the test. With both bus addresses cleared, the answer must be an empty
 * JSON array. The second test starts a session bus and a Python GTK window under it, then polls
 * until the window's button and text field come back. It checks their roles, labels, integer boxes
 * and placement. Each test skips when Xvfb, or for the window test python3, is missing, and
 * reinstalls the previous desktop as its last step.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/pelko_core.h"
#include "desktop/x11/x11_desktop.h"
#include "session_bus.h"
#include "xvfb_session.h"

namespace {

using namespace std::chrono_literals;

// The core's answer for the focused application, as JSON.
nlohmann::json FocusedApp() {
  // The call stores a buffer and its length through these out-parameters. The bytes are parsed as
  // JSON first and only then freed, with the same size they came with.
  uint8_t* data = nullptr;
  uint64_t size = 0;
  EXPECT_EQ(pelko_ax_focused_app(&data, &size), 0);
  auto j = nlohmann::json::parse(std::string(reinterpret_cast<char*>(data), size));
  pelko_free_buffer(data, size);
  return j;
}

// Returns the first element whose role and label both match, or nullptr. The pointer points into
// `elements`, so it is valid only while that JSON lives unchanged.
const nlohmann::json* Find(const nlohmann::json& elements, const std::string& role,
                           const std::string& label) {
  for (const auto& e : elements)
    if (e["role"] == role && e["label"] == label) return &e;
  return nullptr;
}

TEST(AtspiElementsTest, NoAccessibilityBusGivesAnEmptyList) {
  if (!testsupport::XvfbAvailable()) GTEST_SKIP();
  auto x = testsupport::XvfbSession::Start({.window_manager = false});
  auto x11 = desktop::NewX11Desktop(x->Display());
  ASSERT_TRUE(x11) << x11.error().Text();
  auto previous = desktop::Install(*x11);
  // With no session or accessibility bus to reach, the core still answers with status 0 and an
  // empty list rather than an error.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("AT_SPI_BUS_ADDRESS");
  EXPECT_EQ(FocusedApp(), nlohmann::json::array());
  desktop::Install(previous);
}

TEST(AtspiElementsTest, GtkButtonAndTextFieldComeBackWithRolesLabelsAndBoxes) {
  if (!testsupport::XvfbAvailable() || access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP();
  auto x = testsupport::XvfbSession::Start();
  auto bus = testsupport::SessionBus::Start();
  bus->Enter();
  auto x11 = desktop::NewX11Desktop(x->Display());
  ASSERT_TRUE(x11) << x11.error().Text();
  auto previous = desktop::Install(*x11);

  testsupport::Subprocess::Options options{
      .argv = {"/usr/bin/python3", PELKO_TEST_SUPPORT_DIR "/gtk_window.py", "Pelko AX test"},
      .env = bus->Env(),
      .quietStderr = true};
  // The X session's variables are added to the bus environment, so the window finds both the
  // display and the bus.
  for (const auto& [k, v] : x->Env()) options.env.emplace(k, v);
  auto gtk = testsupport::Subprocess::Start(std::move(options));
  auto ready = gtk->ReadLine(20s);
  ASSERT_EQ(ready, "ready");

  // The window registers with the accessibility bus a little after it is shown.
  nlohmann::json elements;
  // Polls every 200 ms for up to 15 s. `elements` keeps the last reply either way, so a timeout
  // surfaces through the asserts below with that reply dumped.
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    elements = FocusedApp();
    if (Find(elements, "button", "Press Me") && Find(elements, "text_field", "hello")) break;
    std::this_thread::sleep_for(200ms);
  }
  // Looked up again because the loop may have ended at the deadline without finding them.
  const auto* button = Find(elements, "button", "Press Me");
  const auto* field = Find(elements, "text_field", "hello");
  ASSERT_TRUE(button) << elements.dump();
  ASSERT_TRUE(field) << elements.dump();
  const auto* window = Find(elements, "window", "Pelko AX test");
  ASSERT_TRUE(window) << elements.dump();

  EXPECT_EQ((*button)["interactable"], true);
  EXPECT_EQ((*field)["interactable"], true);
  for (const auto* e : {button, field}) {
    // Integer screen coordinates inside the window, the button above the field.
    for (const char* k : {"x1", "y1", "x2", "y2"}) ASSERT_TRUE((*e)[k].is_number_integer());
    EXPECT_LT((*e)["x1"], (*e)["x2"]);
    EXPECT_LT((*e)["y1"], (*e)["y2"]);
    EXPECT_GE((*e)["x1"], (*window)["x1"]);
    EXPECT_LE((*e)["y2"], (*window)["y2"]);
  }
  // The button's bottom edge may touch the field's top but must not pass it.
  EXPECT_LE((*button)["y2"], (*field)["y1"]);
  // The window sits where the window manager put it: near (200, 150) on the screen.
  EXPECT_NEAR((*window)["x1"].get<int>(), 200, 40);
  EXPECT_NEAR((*window)["y1"].get<int>(), 150, 60);
  desktop::Install(previous);
}

}  // namespace
