// A server with the remote-control routes over a headless desktop (pointer at
// 100,100), with guardrails, for the end-to-end tests with real clients: it
// prints "listening ADDR" and serves until its standard input closes.

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "api/action_routes.h"
#include "api/control_channel.h"
#include "api/http_server.h"
#include "api/mux.h"
#include "api/safety.h"
#include "desktop/headless/headless_desktop.h"
#include "input/guardrails.h"
#include "input/input_controller.h"

int main() {
  desktop::Install(desktop::HeadlessDesktop::New());
  const auto inputCtrl = input::NewInputController();
  const auto guardrails = input::NewActionGuardrails("");
  api::ServeMux mux;
  api::RegisterControlRoute(mux, *inputCtrl, guardrails.get());
  api::RegisterActionRoutes(mux, *inputCtrl, guardrails.get());
  auto server = api::HttpServer::Listen({}, api::corsMiddleware(mux.AsHandler()));
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().what());
    return 1;
  }
  std::thread stopper([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    (*server)->Stop();
  });
  std::printf("listening %s\n", (*server)->Addr().c_str());
  std::fflush(stdout);
  auto served = (*server)->Serve();
  stopper.join();
  if (!served) {
    std::fprintf(stderr, "%s\n", served.error().what());
    return 1;
  }
  return 0;
}
