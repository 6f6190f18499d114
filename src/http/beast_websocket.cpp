// The WebSocket side of the transport, over Beast's synchronous stream.
#include "http/beast_websocket.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/detail/utf8_checker.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "http/tcp_window.h"

namespace http::detail {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;

// An http::WebSocket over Beast's stream on the socket it took over from its connection.
// Owned by the handler it was given to; thread-safe as WebSocket says.
class BeastWebSocket final : public WebSocket {
 public:
  BeastWebSocket(TimedSocket socket, std::string remoteAddr, std::string subprotocol,
                 MessageBounds bounds)
      : ws_(std::move(socket)),
        remoteAddr_(std::move(remoteAddr)),
        subprotocol_(std::move(subprotocol)),
        bounds_(std::move(bounds)) {
    ws_.read_message_max(kMaxWebSocketMessage);
    // Called while Receive holds the lock.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) RefuseBadCloseCode();
    });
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
  base::Result<bool> SendIfRoom(std::span<const std::span<const uint8_t>> parts,
                                bool binary) override {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(base::Error("websocket: connection closed"));
    std::size_t size = 0;
    for (const auto& part : parts) size += part.size();
    const int fd = ws_.next_layer().socket().native_handle();
    int buffer = 0, queued = 0;
    socklen_t length = sizeof buffer;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &length) != 0 ||
        ::ioctl(fd, SIOCOUTQ, &queued) != 0)
      return base::Fail(base::Error(std::string("websocket: send: ") + std::strerror(errno)));
    // The kernel counts its own bookkeeping against the buffer too: an eighth to spare.
    const std::size_t needed = (static_cast<std::size_t>(queued) + size + 10) / 8 * 9;
    if (needed > static_cast<std::size_t>(buffer)) return false;
    frame(parts, size, binary);
    auto sent = writeNow();
    if (sent && !*sent) return false;
    if (!sent) {
      // Cut inside a frame: nothing more can be said on this connection, a close frame
      // neither.
      closed_ = true;
      ws_.next_layer().Shutdown();
      return base::Fail(sent.error());
    }
    return true;
  }

  base::Result<Message> Receive(std::size_t limit) override {
    std::unique_lock lock(mu_);
    if (closed_) return base::Fail(base::Error("websocket: connection closed"));
    ws_.read_message_max(limit);
    TimedSocket& socket = ws_.next_layer();
    socket.SetReadUnlock(&lock);
    auto message = ReadMessage(limit);
    socket.SetReadUnlock(nullptr);
    socket.SetReadDeadline(std::chrono::steady_clock::time_point::max());
    if (!message) return base::Fail(base::Wrap("websocket: receive: ", message.error()));
    return message;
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
  // One message, its memory counted in the budget as it grows. The wait for its first
  // bytes is the handler's; once begun it must complete within the message bounds, where
  // only the message's own bytes earn time (pings in between do not).
  base::Result<Message> ReadMessage(std::size_t limit) {
    using Clock = std::chrono::steady_clock;
    BudgetShare share(bounds_.budget);
    std::string data;
    std::size_t size = 0;
    std::optional<Clock::time_point> deadline;
    const std::size_t ceiling = limit > 0 ? limit : SIZE_MAX;
    error_code ec;
    do {
      if (size == data.size()) {
        const std::size_t doubled = std::max<std::size_t>(2 * data.capacity(), 4096);
        if (!ReserveCounted(data, std::max(size + 1, std::min(doubled, ceiling)), share)) {
          FailConnection(websocket::close_code::try_again_later);
          return base::Fail(base::Error("too many messages in progress"));
        }
        data.resize(data.capacity());
      }
      const std::size_t n = ws_.read_some(net::buffer(data.data() + size, data.size() - size), ec);
      size += n;
      if (badCloseCode_) return base::Fail(base::Error("bad close code"));
      if (ec == beast::error::timeout) {
        FailConnection(websocket::close_code::policy_error);
        return base::Fail(base::Error("message not completed in time"));
      }
      if (ec) return base::Fail(base::Error(ec.message()));
      const auto latest = Clock::now() + bounds_.timeout;
      if (!deadline) {
        deadline = latest;
      } else if (bounds_.minRate > 0) {
        deadline = std::min(
            *deadline + std::chrono::nanoseconds(n * 1'000'000'000ULL / bounds_.minRate), latest);
      }
      ws_.next_layer().SetReadDeadline(*deadline);
    } while (!ws_.is_message_done());
    data.resize(size);
    // Beast checks each fragment as it comes, but not the end of a message whose last
    // fragment is empty.
    if (ws_.got_text() && !websocket::detail::check_utf8(data.data(), data.size())) {
      FailConnection(websocket::close_code::bad_payload);
      return base::Fail(base::Error("invalid UTF-8 in text message"));
    }
    return Message{std::move(data), ws_.got_binary()};
  }

  // Beast takes every code from 3000 up, but codes past 4999 are not in any range a
  // peer may send: fail the connection with 1002, not by echoing the code.
  void RefuseBadCloseCode() {
    if (ws_.reason().code < 5000) return;
    badCloseCode_ = true;
    FailConnection(websocket::close_code::protocol_error);
    // Beast's own answer to the close frame then finds the socket shut.
    error_code ec;
    ws_.next_layer().socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  // Sends a close frame with `code` and ends the connection. Called with the lock held.
  void FailConnection(websocket::close_code code) {
    if (closed_) return;
    closed_ = true;
    const auto value = static_cast<std::uint16_t>(code);
    const unsigned char frame[] = {0x88, 0x02, static_cast<unsigned char>(value >> 8),
                                   static_cast<unsigned char>(value & 0xFF)};
    error_code ec;
    net::write(ws_.next_layer(), net::buffer(frame), ec);
    ws_.next_layer().Shutdown();
  }

  // The frame is written here rather than by Beast, whose write hands the socket at most
  // 64 KiB a call: a 540 KB frame message took nine system calls, each waking the reader.
  // Header and payload go out in one call when the socket buffer has room.
  base::Result<void> Send(std::span<const std::span<const uint8_t>> payload, bool binary) {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(base::Error("websocket: connection closed"));
    std::size_t size = 0;
    for (const auto& part : payload) size += part.size();
    frame(payload, size, binary);
    error_code ec;
    ws_.next_layer().WriteAll(iov_, ec);
    if (ec) return base::Fail(base::Error("websocket: send: " + ec.message()));
    return base::Ok();
  }

  // The frame of one message of `size` payload bytes into iov_. Called with the lock held.
  void frame(std::span<const std::span<const uint8_t>> payload, std::size_t size, bool binary) {
    iov_.clear();
    iov_.push_back({header_.data(), FrameHeader(binary ? 0x2 : 0x1, size, header_)});
    for (const auto& part : payload)
      iov_.push_back({const_cast<uint8_t*>(part.data()), part.size()});
  }

  // Writes iov_ without waiting for the socket, but for the rest of a message the kernel
  // took only in part: that is written within kCompleteWithin, as the frame must not be
  // left cut. False when the socket took nothing. Called with the lock held.
  base::Result<bool> writeNow() {
    constexpr auto kCompleteWithin = std::chrono::seconds(1);
    const int fd = ws_.next_layer().socket().native_handle();
    const auto deadline = std::chrono::steady_clock::now() + kCompleteWithin;
    std::size_t first = 0;
    bool begun = false;
    while (first < iov_.size()) {
      msghdr message{};
      message.msg_iov = iov_.data() + first;
      message.msg_iovlen = std::min<std::size_t>(iov_.size() - first, IOV_MAX);
      const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK)
          return base::Fail(base::Error(std::string("websocket: send: ") + std::strerror(err)));
        if (!begun) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0)
          return base::Fail(base::Error("websocket: send: timed out"));
        continue;
      }
      begun = true;
      for (auto n = static_cast<std::size_t>(sent); first < iov_.size(); ++first) {
        iovec& part = iov_[first];
        const std::size_t taken = std::min(n, part.iov_len);
        part.iov_base = static_cast<char*>(part.iov_base) + taken;
        part.iov_len -= taken;
        n -= taken;
        if (part.iov_len != 0) break;
      }
    }
    return true;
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
  std::vector<iovec> iov_;                  // the frame being sent, under mu_; kept for its memory
  std::array<unsigned char, 10> header_{};  // its header, under mu_
  const std::string remoteAddr_;
  const std::string subprotocol_;
  const MessageBounds bounds_;
  bool badCloseCode_ = false;  // under mu_
};

}  // namespace

std::unique_ptr<WebSocket> AcceptBeastWebSocket(TimedSocket socket, std::string leftover,
                                                const BeastRequest& request,
                                                std::string subprotocol, std::string remoteAddr,
                                                MessageBounds bounds) {
  socket.Unread(std::move(leftover));
  // A WebSocket waits for its client as long as the handler wants.
  socket.SetReadTimeout(TimedSocket::kForever);
  auto ws = std::make_unique<BeastWebSocket>(std::move(socket), std::move(remoteAddr),
                                             std::move(subprotocol), std::move(bounds));
  if (!ws->Accept(request)) return nullptr;
  return ws;
}

}  // namespace http::detail
