// The WebSocket side of the transport, over Beast's synchronous stream.
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "http/beast_socket.h"
#include "http/tcp_window.h"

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

  base::Result<void> SendText(std::string_view data) override { return Send(bytes(data), false); }
  base::Result<void> SendBinary(std::string_view data) override { return Send(bytes(data), true); }
  base::Result<void> SendBinaryParts(std::span<const std::span<const uint8_t>> parts) override {
    return Send(parts, true);
  }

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

  base::Result<std::size_t> SendQueueBytes() override {
    std::lock_guard lock(mu_);  // a close in Receive may take the descriptor meanwhile
    int queued = 0;
    if (closed_ || ::ioctl(ws_.next_layer().socket().native_handle(), SIOCOUTQ, &queued) != 0)
      return base::Fail(base::Error(std::string("websocket: send queue: ") +
                                    (closed_ ? "connection closed" : std::strerror(errno))));
    return static_cast<std::size_t>(queued);
  }

  std::optional<std::size_t> PeerReceiveWindow() override {
    std::lock_guard lock(mu_);
    if (closed_) return std::nullopt;
    return http::PeerReceiveWindow(ws_.next_layer().socket().native_handle());
  }

  base::Result<void> SendPing() override {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(base::Error("websocket: connection closed"));
    static constexpr unsigned char kPing[] = {0x89, 0x00};
    error_code ec;
    net::write(ws_.next_layer(), net::buffer(kPing), ec);
    if (ec) return base::Fail(base::Error("websocket: send: " + ec.message()));
    return base::Ok();
  }

 private:
  // The frame is written here rather than by Beast, whose write hands the socket at most
  // 64 KiB a call: a 540 KB frame message took nine system calls, each waking the reader.
  // Header and payload go out in one call when the socket buffer has room.
  base::Result<void> Send(std::span<const std::span<const uint8_t>> payload, bool binary) {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(base::Error("websocket: connection closed"));
    std::size_t size = 0;
    for (const auto& part : payload) size += part.size();
    std::array<unsigned char, 10> header{};
    iov_.clear();
    iov_.push_back({header.data(), FrameHeader(binary ? 0x2 : 0x1, size, header)});
    for (const auto& part : payload)
      iov_.push_back({const_cast<uint8_t*>(part.data()), part.size()});
    error_code ec;
    ws_.next_layer().WriteAll(iov_, ec);
    if (ec) return base::Fail(base::Error("websocket: send: " + ec.message()));
    return base::Ok();
  }

  static std::array<std::span<const uint8_t>, 1> bytes(std::string_view data) {
    return {std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())};
  }

  // A final, unmasked frame's header for `size` payload bytes; its length in bytes.
  static std::size_t FrameHeader(unsigned char opcode, std::size_t size,
                                 std::array<unsigned char, 10>& out) {
    out[0] = 0x80 | opcode;
    if (size < 126) {
      out[1] = static_cast<unsigned char>(size);
      return 2;
    }
    const int bytes = size < 65536 ? 2 : 8;
    out[1] = bytes == 2 ? 126 : 127;
    for (int i = 0; i < bytes; ++i)
      out[2 + i] = static_cast<unsigned char>(static_cast<uint64_t>(size) >> (8 * (bytes - 1 - i)));
    return 2 + static_cast<std::size_t>(bytes);
  }

  // Guards the stream; a Receive releases it while it waits for bytes.
  std::mutex mu_;
  websocket::stream<TimedSocket> ws_;
  bool closed_ = false;
  std::vector<iovec> iov_;  // the frame being sent, under mu_; kept for its memory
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
