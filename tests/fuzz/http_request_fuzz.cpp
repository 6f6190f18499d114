// Raw bytes as one connection's requests to the real transport: the request head and
// its limits, chunked and sized bodies, pipelined requests, and the CORS layer in front
// of the routes. The handler reads what a route reads.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/mux.h"
#include "http/replies.h"
#include "http/safety.h"
#include "loopback.h"

namespace {

fuzz::Loopback& Server() {
  static fuzz::Loopback* server = [] {
    auto* mux = new http::ServeMux();
    mux->Handle("/", [](const http::Request& r, http::ResponseWriter& w) {
      std::string echo = r.method + " " + r.path + " " + r.Query("a") + " " + r.host + "\n";
      for (const auto& [name, value] : r.headers) echo += name + ": " + value + "\n";
      echo += std::to_string(r.body.size());
      http::PlainError(w, 200, echo);
    });
    return new fuzz::Loopback(http::corsMiddleware(mux->AsHandler()));
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)Server().Exchange(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
