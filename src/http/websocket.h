#pragma once
// http::WebSocket: one accepted WebSocket connection, as the frame-stream and
// control routes use it. Every message leaves as one unfragmented, unmasked
// frame. Receiving answers pings, ends on a close frame and closes with 1002 on
// a protocol error (an unmasked client frame, say).
//
// Thread-safety: Send*, Close and RemoteAddr may be called from any thread,
// also while another thread waits in Receive; Receive itself is for one thread
// at a time.
//
//   void Echo(http::WebSocket& ws) {
//     while (auto m = ws.Receive()) (void)ws.SendText(m->data);
//   }
//   mux.Handle("/ws/echo", http::WebSocketHandler(Echo));

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/http.h"

namespace http {

// The largest message Receive takes by default: 32 MiB.
inline constexpr std::size_t kMaxWebSocketMessage = 32 << 20;

class WebSocket {
 public:
  struct Message {
    std::string data;
    bool binary = false;
  };

  virtual ~WebSocket() = default;

  // The client address handlers log and register: the handshake's Origin.
  [[nodiscard]] virtual const std::string& RemoteAddr() const = 0;
  // The subprotocol echoed in the handshake, empty when none was offered.
  [[nodiscard]] virtual const std::string& Subprotocol() const = 0;

  [[nodiscard]] virtual base::Result<void> SendText(std::string_view data) = 0;
  [[nodiscard]] virtual base::Result<void> SendBinary(std::string_view data) = 0;
  // One binary message made of `parts` in order, sent as they are, without joining them
  // into one buffer first (this default joins them and calls SendBinary).
  [[nodiscard]] virtual base::Result<void> SendBinaryParts(
      std::span<const std::span<const uint8_t>> parts);
  // The same message (a text one when `binary` is false), sent only when it can leave
  // without waiting: the socket has room for all of it beside what it already holds. False,
  // with nothing sent, when it has not. Where the kernel still takes only a part, the rest
  // is written at once or the connection fails within a second: a half-sent message is
  // never left behind. This default sends as SendBinaryParts (or SendText) and gives true.
  [[nodiscard]] virtual base::Result<bool> SendIfRoom(
      std::span<const std::span<const uint8_t>> parts, bool binary);
  // The next whole message, text or binary (the fragments of a fragmented
  // message joined); an error once the connection has ended, a close frame
  // arrived, a message is longer than `limit` (closed with 1009), a text
  // message is not UTF-8 (closed with 1007), a close frame's code is not one a peer may
  // send (closed with 1002), a begun message does not complete in time (closed with 1008)
  // or the server's memory for unfinished messages is spent (closed with 1013).
  [[nodiscard]] virtual base::Result<Message> Receive(std::size_t limit = kMaxWebSocketMessage) = 0;
  // Sends a close frame with status 1000 and ends the connection without
  // waiting for the answer. Later calls do nothing.
  virtual void Close() = 0;
  // Bytes handed to the connection that its peer has not taken yet, still waiting in
  // this side's socket; an error once the connection has ended. 0 where the connection
  // cannot tell (this default).
  [[nodiscard]] virtual base::Result<std::size_t> SendQueueBytes() { return 0; }
  // The receive window the peer advertised last, in bytes: it shrinks by what arrives
  // while the peer's application does not read. Nothing where the connection cannot tell
  // (this default) or has ended.
  [[nodiscard]] virtual std::optional<std::size_t> PeerReceiveWindow() { return std::nullopt; }
  // A ping without payload: the peer's TCP stack acknowledges it with its present receive
  // window, which it otherwise reports only with data or once the window has doubled. Does
  // nothing where the connection cannot tell the window (this default).
  [[nodiscard]] virtual base::Result<void> SendPing() { return base::Ok(); }
};

// Why a handshake is refused: the status, the text of the reply body (403 has
// none), and whether the reply names the supported version.
struct HandshakeRefusal {
  int status = 400;
  std::string message;
  bool versionHeader = false;
};

// Checks a WebSocket handshake: GET (else 405); "Upgrade: websocket" and a
// Connection holding "upgrade" (else 400); a Sec-WebSocket-Key (else 400);
// version 13 (else 400 naming it); one Origin field (else 400) that is this server's
// own loopback origin (else 403); at most one offered subprotocol (else 400). Gives the
// subprotocol to echo, empty when none was offered.
[[nodiscard]] std::expected<std::string, HandshakeRefusal> CheckWebSocketHandshake(
    const Request& r);

// Checks the handshake and takes the connection over; on a refusal writes the
// refusal reply and gives null. A handler that got a WebSocket keeps the
// connection's thread until it returns; the connection ends with it.
[[nodiscard]] std::unique_ptr<WebSocket> UpgradeWebSocket(const Request& r, ResponseWriter& w);

// A handler that upgrades and hands the connection to `serve`.
[[nodiscard]] Handler WebSocketHandler(std::function<void(WebSocket&)> serve);
// The same, with the request's context: it ends when the client hangs up (its
// TCP connection closes, also while `serve` is busy and not reading) or the
// server stops, so that long work done for the connection can stop with it.
[[nodiscard]] Handler WebSocketHandler(std::function<void(const base::Context&, WebSocket&)> serve);

}  // namespace http
