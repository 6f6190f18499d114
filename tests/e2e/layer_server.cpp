// A server over the HTTP/WebSocket layer alone, for the end-to-end tests with
// real clients: it prints "listening ADDR" and serves until its standard input
// closes.
//
// Routes: "/" a small page; "/ws/echo" echoes each message in its own kind and
// closes on the text "close".

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "api/http_server.h"
#include "api/mux.h"
#include "api/replies.h"
#include "api/safety.h"
#include "api/websocket.h"

int main() {
  api::ServeMux mux;
  mux.Handle("/", api::PageHandler("<!doctype html><title>layer</title>\n"));
  mux.Handle("/ws/echo", api::WebSocketHandler([](api::WebSocket& ws) {
               while (auto m = ws.Receive()) {
                 if (!m->binary && m->data == "close") {
                   ws.Close();
                   return;
                 }
                 auto sent = m->binary ? ws.SendBinary(m->data) : ws.SendText(m->data);
                 if (!sent) return;
               }
             }));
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
