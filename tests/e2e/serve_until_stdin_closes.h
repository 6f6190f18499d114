#pragma once
// The life of an end-to-end helper server: print "listening ADDR", serve until
// standard input closes, then stop; the exit status tells whether serving failed.

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "http/http_server.h"
#include "http/safety.h"

namespace e2e {

// `Server` offers Addr, Serve and Stop (http::HttpServer, api::Server).
template <typename Server>
int serveUntilStdinCloses(Server& server) {
  std::thread stopper([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.Stop();
  });
  std::printf("listening %s\n", server.Addr().c_str());
  std::fflush(stdout);
  auto served = server.Serve();
  stopper.join();
  if (!served) {
    std::fprintf(stderr, "%s\n", served.error().what());
    return 1;
  }
  return 0;
}

// Listens on a free loopback port with `handler` behind the CORS layer and serves.
inline int serveUntilStdinCloses(http::Handler handler) {
  auto server = http::HttpServer::Listen({}, http::corsMiddleware(std::move(handler)));
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().what());
    return 1;
  }
  return serveUntilStdinCloses(**server);
}

}  // namespace e2e
