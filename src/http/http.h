#pragma once
// The HTTP layer's own small interface: a request, a response writer and the
// handler that joins them. Routes are plain handlers, testable without sockets
// (http::ResponseRecorder); the transport (http::HttpServer) and Beast stay behind it.
//
//   http::Handler h = [](const http::Request& r, http::ResponseWriter& w) {
//     w.Header().Set("Content-Type", "text/plain; charset=utf-8");
//     w.Write("hello " + r.Query("name") + "\n");
//   };

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "http/headers.h"

namespace http {

class WebSocket;

// One request, read whole (its body included) before the handler runs.
struct Request {
  std::string method;    // "GET", as sent
  std::string target;    // the request target as sent: "/api/x?limit=5"
  std::string path;      // its path, percent-decoded: "/api/x"
  std::string rawQuery;  // its query, as sent: "limit=5"
  std::string host;      // the Host header (or the authority of an absolute target)
  std::string proto = "HTTP/1.1";
  Headers headers;
  // A handler may take the body over (std::move) to decode a large one without holding
  // it whole beside what it decodes to; it is not read again after the handler.
  mutable std::string body;
  std::string remoteAddr;  // the peer, "127.0.0.1:53412"
  std::string localAddr;   // the listening side, "127.0.0.1:8090"
  base::Context context;   // ends when the server stops or the client hangs up

  // The first value of a query parameter, decoded; empty when absent.
  [[nodiscard]] std::string Query(std::string_view name) const;
};

// Where a handler writes its reply. Headers are sent with the first Flush or
// when the handler returns; until then the whole reply is buffered and sent
// with its length. After a Flush the reply streams: each later Flush sends what
// was written since (chunked on HTTP/1.1 unless the handler set
// Content-Length). Used by one handler on one thread.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The reply's header fields; changes after the header was sent have no effect.
  virtual Headers& Header() = 0;
  // Sets the status; only the first call counts. Writing without it means 200.
  virtual void WriteHeader(int status) = 0;
  // False once the client can no longer be reached.
  virtual bool Write(std::string_view data) = 0;
  virtual bool Flush() = 0;

  // Takes the connection over for a WebSocket after the handshake was checked
  // (http::UpgradeWebSocket does both); null when that is no longer possible.
  [[nodiscard]] virtual std::unique_ptr<WebSocket> AcceptWebSocket(
      const Request& r, std::string_view subprotocol) = 0;
};

using Handler = std::function<void(const Request&, ResponseWriter&)>;

}  // namespace http
