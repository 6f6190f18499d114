#pragma once
// The UI parser against a fake OpenAI-compatible model service and a headless desktop
// whose core answers what a test says, shared by the parser and grounding tests.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/core_accessibility.h"
#include "agent/ui_parser.h"
#include "base/base64.h"
#include "desktop/headless/headless_desktop.h"
#include "imaging/jpeg.h"
#include "imaging/scaler.h"
#include "support/fake_model_service.h"
#include "vlm/openai_provider.h"

namespace agent::testing {

// A small grey screen with a darker square, as a JPEG.
inline std::vector<uint8_t> Screenshot(int width = 64, int height = 48) {
  imaging::Image image(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t v = (x > 10 && x < 30 && y > 10 && y < 30) ? 60 : 200;
      uint8_t* p = image.Pixels.get() + (y * width + x) * 4;
      p[0] = p[1] = p[2] = v, p[3] = 255;
    }
  return imaging::encodeJPEG(image.View(), 90).value();
}

class ParserTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = desktop::Install(headless_); }
  void TearDown() override { desktop::Install(previous_); }

  // What the core answers for the focused application.
  void Bridge(std::optional<std::string> json, int32_t status = 0) {
    headless_->SetAccessibilityReply(desktop::AccessibilityReply{status, std::move(json)});
  }
  // The model's reply text to every request.
  void ModelSays(std::string content) {
    svc_.SetHandler(testsupport::ReplyWith(200, testsupport::OpenAIChatBody(content)));
  }
  std::unique_ptr<UIParser> Parser(bool withProvider = true, bool withBridge = true) {
    return NewUIParser(withProvider ? provider_ : nullptr, scaler_,
                       withBridge ? std::make_shared<CoreAccessibility>() : nullptr);
  }
  // The request body the service received last.
  nlohmann::json LastBody() { return nlohmann::json::parse(svc_.LastRequest().body); }
  // The JPEG of the last request's image part.
  std::vector<uint8_t> LastImage() {
    std::string url = LastBody()["messages"][0]["content"][1]["image_url"]["url"];
    constexpr std::string_view kPrefix = "data:image/jpeg;base64,";
    EXPECT_TRUE(url.starts_with(kPrefix));
    return base::Base64Decode(url.substr(kPrefix.size())).value();
  }

  std::shared_ptr<desktop::HeadlessDesktop> headless_ = desktop::HeadlessDesktop::New();
  std::shared_ptr<desktop::Desktop> previous_;
  testsupport::FakeModelService svc_{
      testsupport::ReplyWith(200, testsupport::OpenAIChatBody("[]"))};
  imaging::Scaler scaler_{1024, 50, 80};
  std::shared_ptr<vlm::Provider> provider_ =
      vlm::NewOpenAIProvider(vlm::ProviderConfig{.Name = "fake",
                                                 .Type = "openai",
                                                 .Endpoint = svc_.URL() + "/v1",
                                                 .Model = "vision-test",
                                                 .Active = true},
                             vlm::ClientSettings{.proxyEnvironment = base::ProxyEnvironment{}});
  const std::vector<uint8_t> screenshot_ = Screenshot();
};

}  // namespace agent::testing
