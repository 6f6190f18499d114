// A server with the remote-control routes over a headless desktop (pointer at
// 100,100), with guardrails, for the end-to-end tests with real clients: it
// prints "listening ADDR" and serves until its standard input closes.

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "api/action_routes.h"
#include "api/control_channel.h"
#include "desktop/headless/headless_desktop.h"
#include "http/http_server.h"
#include "http/mux.h"
#include "http/safety.h"
#include "input/action_service.h"
#include "input/guardrails.h"
#include "input/input_controller.h"
#include "serve_until_stdin_closes.h"

int main() {
  desktop::Install(desktop::HeadlessDesktop::New());
  const auto inputCtrl = input::NewInputController();
  const auto guardrails = input::NewActionGuardrails("");
  const input::ActionService actions(*inputCtrl, guardrails.get());
  http::ServeMux mux;
  api::RegisterControlRoute(mux, actions);
  api::RegisterActionRoutes(mux, actions);
  return e2e::serveUntilStdinCloses(mux.AsHandler());
}
