// The least any relay can add: a pass-through that moves each HTTP/1.1 request, byte for
// byte, to the upstream over a kept connection and the answer back, with blocking sockets
// and one thread per client connection. No parsing beyond the framing, no logging, no JSON.
// chat_relay_openai.mjs runs it beside the server (PELKO_BENCH_FLOOR=1), so the server's
// added time can be read against what two loopback hops and their wake-ups cost here.
//
//   pelko-relay-floor <upstream port>     prints the port it listens on, then serves
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback_listener.h"

namespace {

int connectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

void noDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Reads one message (head and Content-Length body) into `buf`; false at the end of the
// stream. Bytes of a following message stay in `buf` past the returned length.
std::optional<size_t> readMessage(int fd, std::string& buf) {
  size_t headEnd;
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<size_t>(n));
  }
  headEnd += 4;
  size_t body = 0;
  for (size_t line = buf.find("\r\n") + 2; line < headEnd - 2;) {
    const size_t end = buf.find("\r\n", line);
    const std::string_view field(buf.data() + line, end - line);
    if (field.size() > 15 && strncasecmp(field.data(), "content-length:", 15) == 0)
      body = std::strtoul(std::string(field.substr(15)).c_str(), nullptr, 10);
    line = end + 2;
  }
  while (buf.size() < headEnd + body) {
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return headEnd + body;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void serve(int client, uint16_t upstreamPort) {
  noDelay(client);
  const int upstream = connectTo(upstreamPort);
  noDelay(upstream);
  std::string in, out;
  while (auto len = readMessage(client, in)) {
    if (!writeAll(upstream, std::string_view(in).substr(0, *len))) break;
    in.erase(0, *len);
    auto answer = readMessage(upstream, out);
    if (!answer || !writeAll(client, std::string_view(out).substr(0, *answer))) break;
    out.erase(0, *answer);
  }
  ::close(upstream);
  ::close(client);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <upstream port>\n", argv[0]);
    return 2;
  }
  const auto upstreamPort = static_cast<uint16_t>(std::atoi(argv[1]));
  sockaddr_in a;
  const int listener = listenOnLoopback(a, 64);
  if (listener < 0) return 1;
  std::printf("%d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  // The bench ends this process with a signal; its connection threads end with it.
  std::vector<std::jthread> connections;
  for (;;) {
    const int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    connections.emplace_back(serve, client, upstreamPort);
  }
}
