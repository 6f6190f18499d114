/*
 * Runs the real HTTP server for the fuzz targets on a kernel-chosen loopback port, on a thread of
 * its own, for as long as the Loopback lives. Exchange opens a fresh TCP connection for each
 * input, writes all of it, half-closes the connection and collects every byte until the server
 * closes. An interrupted connect is waited out with poll, not retried.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/unique_fd.h"

namespace fuzz {

Loopback::Loopback(http::Handler handler) {
  // Port 0 lets the kernel pick a free port, which Port() reads back from the server.
  auto server = http::HttpServer::Listen({.port = 0}, std::move(handler));
  if (!server) {
    std::fprintf(stderr, "fuzz: %s\n", server.error().Text().c_str());
    std::abort();
  }
  server_ = *std::move(server);
  serving_ = std::thread([this] { (void)server_->Serve(); });
}

Loopback::~Loopback() {
  // Stop comes before join so that the Serve loop on the other thread can return.
  server_->Stop();
  serving_.join();
}

namespace {

// libFuzzer's timer signal may interrupt any of the calls below.
bool Connect(int fd, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
  // After EINTR the connect goes on in the background: poll for writability, then SO_ERROR holds
  // its outcome.
  if (errno != EINTR) return false;
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

}  // namespace

std::string Loopback::Exchange(std::string_view bytes) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!Connect(fd.Get(), server_->Port())) {
    std::perror("fuzz: connect");
    std::abort();
  }
  // Inputs are far smaller than the socket buffers, so writing all first cannot block
  // on a server that is itself blocked writing.
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server closed early, as it may
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd.Get(), SHUT_WR);
  std::string answer;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::recv(fd.Get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(chunk, static_cast<size_t>(n));
  }
  return answer;
}

std::string Loopback::WebSocketHandshake(std::string_view path) const {
  const std::string host = "127.0.0.1:" + std::to_string(Port());
  // Origin names the server's own host and port, so the handshake comes from the same origin.
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + host +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\nOrigin: http://" +
         host + "\r\n\r\n";
}

}  // namespace fuzz
