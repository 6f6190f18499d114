#pragma once
// http::ResponseRecorder: a ResponseWriter that keeps the reply, for testing
// handlers without sockets. A WebSocket upgrade hands out the socket given to
// OfferWebSocket. Not thread-safe.
//
//   http::ResponseRecorder rec;
//   handler(req, rec);
//   EXPECT_EQ(rec.status, 404);

#include <memory>
#include <string>

#include "http/http.h"
#include "http/websocket.h"

namespace http {

class ResponseRecorder : public ResponseWriter {
 public:
  int status = 200;
  std::string body;
  bool wroteHeader = false;
  int flushes = 0;
  bool upgraded = false;

  // The socket the next AcceptWebSocket hands out.
  void OfferWebSocket(std::unique_ptr<WebSocket> ws) { offered_ = std::move(ws); }

  // The header as it was sent: fixed at the first write, live before.
  [[nodiscard]] const Headers& HeaderMap() const { return wroteHeader ? sent_ : pending_; }

  Headers& Header() override { return pending_; }
  void WriteHeader(int code) override;
  bool Write(std::string_view data) override;
  bool Flush() override;
  std::unique_ptr<WebSocket> AcceptWebSocket(const Request& r,
                                             std::string_view subprotocol) override;

 private:
  Headers pending_;
  Headers sent_;
  std::unique_ptr<WebSocket> offered_;
};

}  // namespace http
