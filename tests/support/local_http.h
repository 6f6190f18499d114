#pragma once
// Small HTTP helpers for tests that run a server on 127.0.0.1.

#include <chrono>
#include <string>

namespace testsupport {

// A TCP port on 127.0.0.1 that nothing listens on right now.
[[nodiscard]] int FreePort();

struct HttpReply {
  long status = 0;  // 0 when nothing answered
  std::string body;
};

// `method` http://127.0.0.1:<port><path> without proxy, giving up after `timeout`; a
// body goes as application/json.
[[nodiscard]] HttpReply HttpRequest(const std::string& method, int port, const std::string& path,
                                    const std::string& body = {},
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
[[nodiscard]] inline HttpReply HttpGet(int port, const std::string& path) {
  return HttpRequest("GET", port, path);
}
// The same, tried again until something answers or `wait` has passed: for a server that
// may not listen yet.
[[nodiscard]] HttpReply HttpGetOnceUp(int port, const std::string& path,
                                      std::chrono::milliseconds wait);

}  // namespace testsupport
