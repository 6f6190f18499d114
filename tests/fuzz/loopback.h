#pragma once
// fuzz::Loopback: the real HTTP transport on 127.0.0.1 for the fuzz targets, serving one
// handler for the whole run. Exchange writes an input to a fresh connection, shuts its
// sending side and reads what the server answers until it closes, so every input meets
// the parser, the limits and the refusals exactly as a client's bytes would. One caller.

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "http/http.h"
#include "http/http_server.h"

namespace fuzz {

class Loopback {
 public:
  // Aborts when it cannot listen: a fuzz target has no other way to fail.
  explicit Loopback(http::Handler handler);
  ~Loopback();
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  [[nodiscard]] int Port() const { return server_->Port(); }
  // The server's answer to `bytes`.
  std::string Exchange(std::string_view bytes);
  // A valid WebSocket handshake for `path` on this server, from its own origin.
  [[nodiscard]] std::string WebSocketHandshake(std::string_view path) const;

 private:
  std::unique_ptr<http::HttpServer> server_;
  std::thread serving_;
};

}  // namespace fuzz
