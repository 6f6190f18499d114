#pragma once
// A TCP listener on 127.0.0.1 at a port the kernel picks, for the bench programs that
// talk over loopback without the server's libraries.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// The listening socket, and in `address` where it listens; -1 when it cannot listen.
inline int listenOnLoopback(sockaddr_in& address, int backlog) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof address;
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, backlog) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
    if (listener >= 0) ::close(listener);
    return -1;
  }
  return listener;
}
