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

#include "http/http_server.h"
#include "http/mux.h"
#include "http/replies.h"
#include "http/safety.h"
#include "http/websocket.h"
#include "serve_until_stdin_closes.h"

int main() {
  http::ServeMux mux;
  mux.Handle("/", http::PageHandler("<!doctype html><title>layer</title>\n"));
  mux.Handle("/ws/echo", http::WebSocketHandler([](http::WebSocket& ws) {
               while (auto m = ws.Receive()) {
                 if (!m->binary && m->data == "close") {
                   ws.Close();
                   return;
                 }
                 auto sent = m->binary ? ws.SendBinary(m->data) : ws.SendText(m->data);
                 if (!sent) return;
               }
             }));
  return e2e::serveUntilStdinCloses(mux.AsHandler());
}
