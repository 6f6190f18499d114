#pragma once
// Private to the transport: how a reply goes out on an HTTP connection, written by the
// handler through ConnWriter or by the transport itself (WriteRefusal).

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/verb.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/beast_websocket.h"
#include "http/http.h"
#include "http/timed_socket.h"

namespace http::detail {

// Writes `a`, `b` and `c` in order, each wait with the socket's write timeout; whether
// all of it went out.
bool WriteAll(TimedSocket& sock, std::string_view a, std::string_view b = {},
              std::string_view c = {});

// A reply the transport writes itself before closing: malformed requests,
// limits, a full server.
void WriteRefusal(TimedSocket& sock, int status, std::string_view message);

// The ResponseWriter of one request on a connection: it buffers the reply and sends it
// with its length, or streams it once the handler flushes. Made for each request by the
// connection's thread and used on that thread only; not thread-safe.
class ConnWriter final : public ResponseWriter {
 public:
  // `dropHead` frees what the request holds once a WebSocket has taken the connection over.
  ConnWriter(TimedSocket& sock, boost::beast::flat_buffer& buffer, boost::beast::http::verb method,
             int version, bool keepAlive, const MessageBounds& messages,
             std::function<void()> dropHead = {})
      : sock_(sock),
        buffer_(buffer),
        messages_(messages),
        dropHead_(std::move(dropHead)),
        version_(version),
        head_(method == boost::beast::http::verb::head),
        http10_(version < 11),
        keepAlive_(keepAlive) {}

  // ResponseWriter
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool Flush() override;
  std::unique_ptr<WebSocket> AcceptWebSocket(const Request& r,
                                             std::string_view subprotocol) override;

  [[nodiscard]] bool hijacked() const { return hijacked_; }

  // Completes the reply; whether the connection can carry another request.
  [[nodiscard]] bool Finish();

 private:
  void SetConnection(Headers& h);
  bool SendStreamHead();
  bool SendBody();

  TimedSocket& sock_;
  boost::beast::flat_buffer& buffer_;
  const MessageBounds& messages_;
  const std::function<void()> dropHead_;
  const int version_;
  const bool head_;
  const bool http10_;
  bool keepAlive_;
  Headers headers_;
  Headers sent_;
  int status_ = 200;
  bool wroteHeader_ = false;
  bool streaming_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  bool failed_ = false;
  std::string body_;
};

}  // namespace http::detail
