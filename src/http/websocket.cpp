// The WebSocket side of the transport, over Beast's synchronous stream.
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "http/beast_socket.h"

namespace http::detail {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;

class BeastWebSocket final : public WebSocket {
 public:
  BeastWebSocket(TimedSocket socket, std::string remoteAddr, std::string subprotocol)
      : ws_(std::move(socket)),
        remoteAddr_(std::move(remoteAddr)),
        subprotocol_(std::move(subprotocol)) {
    // One frame a message, whatever its size.
    ws_.auto_fragment(false);
    ws_.read_message_max(kMaxWebSocketMessage);
    ws_.set_option(
        websocket::stream_base::decorator([protocol = subprotocol_](websocket::response_type& res) {
          if (!protocol.empty()) res.set(bhttp::field::sec_websocket_protocol, protocol);
        }));
  }
  ~BeastWebSocket() override { Close(); }

  bool Accept(const BeastRequest& request) {
    error_code ec;
    ws_.accept(request, ec);
    if (ec) closed_ = true;
    return !ec;
  }

  const std::string& RemoteAddr() const override { return remoteAddr_; }
  const std::string& Subprotocol() const override { return subprotocol_; }

  base::Result<void> SendText(std::string_view data) override { return Send(data, false); }
  base::Result<void> SendBinary(std::string_view data) override { return Send(data, true); }

  base::Result<Message> Receive(std::size_t limit) override {
    std::unique_lock lock(mu_);
    if (closed_) return base::Fail(base::Error("websocket: connection closed"));
    ws_.read_message_max(limit);
    beast::flat_buffer buffer;
    error_code ec;
    ws_.next_layer().SetReadUnlock(&lock);
    ws_.read(buffer, ec);
    ws_.next_layer().SetReadUnlock(nullptr);
    if (ec) return base::Fail(base::Error("websocket: receive: " + ec.message()));
    return Message{beast::buffers_to_string(buffer.data()), ws_.got_binary()};
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Status 1000, written directly: Beast's close would wait for the answer.
    static constexpr unsigned char kClose[] = {0x88, 0x02, 0x03, 0xE8};
    error_code ec;
    net::write(ws_.next_layer(), net::buffer(kClose), ec);
    ws_.next_layer().Shutdown();
  }

 private:
  base::Result<void> Send(std::string_view data, bool binary) {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(base::Error("websocket: connection closed"));
    ws_.binary(binary);
    error_code ec;
    ws_.write(net::buffer(data.data(), data.size()), ec);
    if (ec) return base::Fail(base::Error("websocket: send: " + ec.message()));
    return base::Ok();
  }

  // Guards the stream; a Receive releases it while it waits for bytes.
  std::mutex mu_;
  websocket::stream<TimedSocket> ws_;
  bool closed_ = false;
  const std::string remoteAddr_;
  const std::string subprotocol_;
};

}  // namespace

std::unique_ptr<WebSocket> AcceptBeastWebSocket(TimedSocket socket, std::string leftover,
                                                const BeastRequest& request,
                                                std::string subprotocol, std::string remoteAddr) {
  socket.Unread(std::move(leftover));
  // A WebSocket waits for its client as long as the handler wants.
  socket.SetReadTimeout(TimedSocket::kForever);
  auto ws = std::make_unique<BeastWebSocket>(std::move(socket), std::move(remoteAddr),
                                             std::move(subprotocol));
  if (!ws->Accept(request)) return nullptr;
  return ws;
}

}  // namespace http::detail
