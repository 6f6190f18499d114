// The API server as the server mode builds it, over a headless desktop of 640 × 400 pixels
// captured at 20 frames a second, for the end-to-end tests with real clients: it prints
// "listening ADDR" and serves until its standard input closes.

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "api/server.h"
#include "desktop/desktop.h"
#include "desktop/headless/headless_desktop.h"
#include "imaging/scaler.h"
#include "input/input_controller.h"
#include "serve_until_stdin_closes.h"
#include "support/desktop_capturer.h"

int main() {
  desktop::HeadlessConfig config;
  config.displays = {
      desktop::Display{.id = 1, .bounds = {0, 0, 640, 400}, .scale = 1.0, .refresh_rate_hz = 60}};
  desktop::Install(desktop::HeadlessDesktop::New(config));

  auto capturer = std::make_shared<testsupport::DesktopCapturer>();
  if (auto started = capturer->Start(20); !started) {
    std::fprintf(stderr, "%s\n", started.error().what());
    return 1;
  }
  const imaging::Scaler scaler = imaging::NewScaler();
  auto server = api::NewServer(capturer, input::NewInputController(), 0, nullptr, &scaler);
  if (auto listening = server->Listen(); !listening) {
    std::fprintf(stderr, "%s\n", listening.error().what());
    return 1;
  }
  const int status = e2e::serveUntilStdinCloses(*server);
  (void)capturer->Stop();
  return status;
}
