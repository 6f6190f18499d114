#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/unique_fd.h"

namespace fuzz {

Loopback::Loopback(http::Handler handler) {
  auto server = http::HttpServer::Listen({.port = 0}, std::move(handler));
  if (!server) {
    std::fprintf(stderr, "fuzz: %s\n", server.error().Text().c_str());
    std::abort();
  }
  server_ = *std::move(server);
  serving_ = std::thread([this] { (void)server_->Serve(); });
}

Loopback::~Loopback() {
  server_->Stop();
  serving_.join();
}

std::string Loopback::Exchange(std::string_view bytes) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(server_->Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  // Inputs are far smaller than the socket buffers, so writing all first cannot block
  // on a server that is itself blocked writing.
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed early, as it may
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd.Get(), SHUT_WR);
  std::string answer;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::recv(fd.Get(), chunk, sizeof chunk, 0);
    if (n <= 0) break;
    answer.append(chunk, static_cast<size_t>(n));
  }
  return answer;
}

}  // namespace fuzz
