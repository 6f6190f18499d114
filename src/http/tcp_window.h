#pragma once

#include <cstddef>
#include <optional>

namespace http {

// The receive window the peer of TCP socket `fd` advertised last, in bytes: what it can
// still take before its application reads. Nothing where the kernel does not report it.
// Kept apart from the Beast code: <linux/tcp.h> clashes with the headers Asio includes.
[[nodiscard]] std::optional<std::size_t> PeerReceiveWindow(int fd);

}  // namespace http
