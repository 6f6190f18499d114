#pragma once
// The API server as the server mode builds it, for tests over real sockets: a desktop
// installed as the process desktop (a headless one unless given), a capturer and an input
// controller over it, and api::Server on a free loopback port serving on a thread of its
// own. Everything is stopped and the previous desktop put back when the harness goes.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "api/server.h"
#include "desktop/desktop.h"
#include "desktop/headless/headless_desktop.h"
#include "imaging/scaler.h"
#include "input/input_controller.h"
#include "support/desktop_capturer.h"
#include "vlm/router.h"

namespace api::testing {

// A small display, so that frames encode quickly: 640 × 400 pixels.
inline desktop::HeadlessConfig SmallHeadlessDesktop() {
  desktop::HeadlessConfig config;
  config.displays = {
      desktop::Display{.id = 1, .bounds = {0, 0, 640, 400}, .scale = 1.0, .refresh_rate_hz = 60}};
  return config;
}

struct HarnessOptions {
  int fps = 20;                                         // 0: the capturer is not started
  std::shared_ptr<desktop::Desktop> desktop = nullptr;  // a small headless desktop when null
  vlm::Router* router = nullptr;                        // must outlive the harness
};

class ApiHarness {
 public:
  using Options = HarnessOptions;

  ApiHarness() : ApiHarness(Options{}) {}
  explicit ApiHarness(Options options) {
    if (!options.desktop) {
      headless_ = desktop::HeadlessDesktop::New(SmallHeadlessDesktop());
      options.desktop = headless_;
    }
    previous_ = desktop::Install(options.desktop);
    capturer_ = std::make_shared<testsupport::DesktopCapturer>();
    if (options.fps > 0) {
      EXPECT_TRUE(capturer_->Start(options.fps));
    }
    server_ = NewServer(capturer_, input::NewInputController(), 0, options.router, &scaler_);
    auto listening = server_->Listen();
    if (!listening) {
      ADD_FAILURE() << listening.error().Text();
      return;
    }
    thread_ = std::thread([this] { served_ = server_->Serve(); });
  }

  ~ApiHarness() {
    server_->Stop();
    if (thread_.joinable()) thread_.join();
    EXPECT_TRUE(served_) << served_.error().Text();
    server_.reset();
    (void)capturer_->Stop();
    capturer_.reset();
    desktop::Install(previous_);
  }

  Server& server() { return *server_; }
  testsupport::DesktopCapturer& capturer() { return *capturer_; }
  // The headless desktop, when the harness made it.
  desktop::HeadlessDesktop& headless() { return *headless_; }

  int port() const {
    const std::string addr = server_->Addr();
    return std::stoi(addr.substr(addr.rfind(':') + 1));
  }
  std::string Url(const std::string& target) const { return "http://" + server_->Addr() + target; }
  // This server's own page origin, the one WebSocket handshakes must carry.
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

 private:
  std::shared_ptr<desktop::HeadlessDesktop> headless_;
  std::shared_ptr<desktop::Desktop> previous_;
  std::shared_ptr<testsupport::DesktopCapturer> capturer_;
  imaging::Scaler scaler_{imaging::kDefaultVLMMaxDim, imaging::kDefaultVLMQuality,
                          imaging::kDefaultDisplayQuality};
  std::unique_ptr<Server> server_;
  std::thread thread_;
  base::Result<void> served_ = base::Ok();
};

}  // namespace api::testing
