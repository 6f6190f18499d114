#pragma once
// Private to the transport: a WebSocket over Beast's stream on our socket, taken over
// from the HTTP connection whose request asked for it. Nothing outside src/http
// includes this header.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "http/memory_budget.h"
#include "http/timed_socket.h"
#include "http/websocket.h"

namespace http::detail {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

// What bounds a WebSocket's incoming messages besides their size: the memory shared
// with request bodies, and the time a begun message has to complete (`timeout`, moved
// on by every byte at `minRate` bytes a second).
struct MessageBounds {
  std::shared_ptr<MemoryBudget> budget;
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  std::size_t minRate = 16 << 10;
};

// Completes the handshake (101 with `subprotocol` echoed) on the socket the
// request came in on; `leftover` holds bytes read past the request. Null when
// the reply cannot be written.
std::unique_ptr<WebSocket> AcceptBeastWebSocket(TimedSocket socket, std::string leftover,
                                                const BeastRequest& request,
                                                std::string subprotocol, std::string remoteAddr,
                                                MessageBounds bounds);

}  // namespace http::detail
