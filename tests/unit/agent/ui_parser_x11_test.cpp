// The UI parser on a real X server with a GTK window: its labelled button is found through
// accessibility without a model request, and through the model when the bridge finds
// nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/ui_parser.h"
#include "base/base64.h"
#include "desktop/x11/x11_desktop.h"
#include "imaging/jpeg.h"
#include "imaging/scaler.h"
#include "session_bus.h"
#include "support/fake_model_service.h"
#include "vlm/openai_provider.h"
#include "xvfb_session.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

class UIParserX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::XvfbAvailable() || access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP();
    x_ = testsupport::XvfbSession::Start();
    bus_ = testsupport::SessionBus::Start();
    auto x11 = desktop::NewX11Desktop(x_->Display());
    ASSERT_TRUE(x11) << x11.error().Text();
    previous_ = desktop::Install(*x11);
    testsupport::Subprocess::Options options{
        .argv = {"/usr/bin/python3", PELKO_TEST_SUPPORT_DIR "/gtk_window.py", "Pelko AX test"},
        .env = bus_->Env(),
        .quietStderr = true};
    for (const auto& [k, v] : x_->Env()) options.env.emplace(k, v);
    gtk_ = testsupport::Subprocess::Start(std::move(options));
    ASSERT_EQ(gtk_->ReadLine(20s), "ready");
  }
  void TearDown() override {
    if (x_) desktop::Install(previous_);
  }

  // The whole X screen as a JPEG.
  std::vector<uint8_t> Screenshot() {
    auto image = desktop::Get().WindowListImage({0, 0, 1280, 800});
    EXPECT_TRUE(image) << image.error().Text();
    imaging::ImageView view{image->width, image->height, int(image->bytes_per_row),
                            image->pixels.data()};
    return imaging::encodeJPEG(view, 80).value();
  }
  std::unique_ptr<UIParser> Parser() {
    return NewUIParser(provider_, scaler_, std::make_shared<CoreAccessibility>());
  }

  std::unique_ptr<testsupport::XvfbSession> x_;
  std::unique_ptr<testsupport::SessionBus> bus_;
  std::shared_ptr<desktop::Desktop> previous_;
  std::unique_ptr<testsupport::Subprocess> gtk_;
  testsupport::FakeModelService svc_{testsupport::ReplyWith(
      200, testsupport::OpenAIChatBody(
               R"([{"type":"button","label":"Press Me","x1":170,"y1":130,"x2":420,"y2":160}])"))};
  imaging::Scaler scaler_{1024, 50, 80};
  std::shared_ptr<vlm::Provider> provider_ = vlm::NewOpenAIProvider(
      vlm::ProviderConfig{.Name = "fake", .Type = "openai", .Endpoint = svc_.URL(), .Active = true},
      vlm::ClientSettings{.proxyEnvironment = base::ProxyEnvironment{}});
};

TEST_F(UIParserX11Test, ButtonFoundThroughAccessibilityWithoutAModelRequest) {
  bus_->Enter();
  // The window registers with the accessibility bus a little after it is shown; ask the
  // bridge alone until it does, so that no early empty answer reaches the model.
  CoreAccessibility bridge;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  auto hasButton = [](const std::vector<UIElement>& elements) {
    for (const auto& e : elements)
      if (e.Type == "button" && e.Label == "Press Me") return true;
    return false;
  };
  while (std::chrono::steady_clock::now() < deadline) {
    auto elements = bridge.FocusedAppElements();
    if (elements && hasButton(*elements)) break;
    std::this_thread::sleep_for(200ms);
  }

  auto elements = Parser()->DetectElements({}, Screenshot());
  ASSERT_TRUE(elements) << elements.error().Text();
  ASSERT_TRUE(hasButton(*elements));
  for (const auto& e : *elements) {
    if (e.Label != "Press Me") continue;
    EXPECT_EQ(e.Confidence, 1.0);
    EXPECT_TRUE(e.Interactable);
    EXPECT_LT(e.X1, e.X2);
    EXPECT_LT(e.Y1, e.Y2);
  }
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(UIParserX11Test, ButtonFoundThroughTheModelWhenTheBridgeFindsNothing) {
  // This process is on no accessibility bus, so the core answers an empty list.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("AT_SPI_BUS_ADDRESS");
  auto elements = Parser()->DetectElements({}, Screenshot());
  ASSERT_TRUE(elements) << elements.error().Text();
  ASSERT_EQ(elements->size(), 1u);
  // The model answered for the 1024 × 640 copy; the box is in screen pixels again.
  EXPECT_EQ((*elements)[0], (UIElement{0, "button", "Press Me", 213, 163, 525, 200, 0.8, true}));

  // The model saw the screen fitted to its size.
  ASSERT_EQ(svc_.Requests().size(), 1u);
  auto body = nlohmann::json::parse(svc_.LastRequest().body);
  std::string url = body["messages"][0]["content"][1]["image_url"]["url"];
  auto jpeg = base::Base64Decode(url.substr(url.find(',') + 1));
  ASSERT_TRUE(jpeg);
  auto sent = imaging::decodeJPEG(*jpeg);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Width, 1024);
  EXPECT_EQ(sent->Height, 640);
}

}  // namespace
}  // namespace agent
