#pragma once
// A real server on a free loopback port for the length of a test.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "http/http_server.h"

namespace http::testing {

class ServerFixture {
 public:
  explicit ServerFixture(Handler handler, HttpServerOptions options = {}) {
    auto server = HttpServer::Listen(std::move(options), std::move(handler));
    if (!server) {
      ADD_FAILURE() << server.error().Text();
      return;
    }
    server_ = std::move(*server);
    thread_ = std::thread([this] { result_ = server_->Serve(); });
  }
  ~ServerFixture() { Stop(); }

  // Stops the server and waits for Serve to return.
  void Stop() {
    if (!server_) return;
    server_->Stop();
    if (thread_.joinable()) thread_.join();
  }

  HttpServer& server() { return *server_; }
  int port() const { return server_->Port(); }
  std::string Url(const std::string& target) const { return "http://" + server_->Addr() + target; }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
  const base::Result<void>& result() const { return result_; }

 private:
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  base::Result<void> result_ = base::Ok();
};

}  // namespace http::testing
