// The handshake rules of the WebSocket layer; the Beast side is beast_websocket.cpp.
#include <string>
#include <vector>

#include "base/text.h"
#include "http/replies.h"
#include "http/safety.h"
#include "http/websocket.h"

namespace http {
namespace {

// The offered subprotocols, from every Sec-WebSocket-Protocol field.
std::vector<std::string_view> Subprotocols(const Headers& headers) {
  // One field may list several names: "chat, , json" gives chat and json, with blank items
  // dropped.
  std::vector<std::string_view> out;
  for (std::string_view value : headers.Values("Sec-WebSocket-Protocol")) {
    while (true) {
      const auto comma = value.find(',');
      const std::string_view item = base::Trim(value.substr(0, comma), base::kBlanks);
      if (!item.empty()) out.push_back(item);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return out;
}

}  // namespace

std::expected<std::string, HandshakeRefusal> CheckWebSocketHandshake(const Request& r) {
  // The checks run in this order, so the first failing rule decides the reply: a POST without
  // Upgrade gets 405, not 400.
  if (r.method != "GET") return std::unexpected(HandshakeRefusal{405, "Method Not Allowed"});
  if (!HasToken(r.headers.Get("Upgrade"), "websocket") ||
      !HasToken(r.headers.Get("Connection"), "upgrade")) {
    return std::unexpected(HandshakeRefusal{400, "not a WebSocket handshake"});
  }
  if (base::Trim(r.headers.Get("Sec-WebSocket-Key"), base::kBlanks).empty())
    return std::unexpected(HandshakeRefusal{400, "missing Sec-WebSocket-Key"});
  if (base::Trim(r.headers.Get("Sec-WebSocket-Version"), base::kBlanks) != "13")
    return std::unexpected(HandshakeRefusal{400, "unsupported WebSocket version", true});
  if (r.headers.Values("Origin").size() > 1)
    return std::unexpected(HandshakeRefusal{400, "Bad Request: too many Origin headers"});
  // Unlike the CORS rules for plain requests, a handshake without any Origin is refused as well.
  if (!r.headers.Has("Origin") || !IsLoopbackOrigin(r.headers.Get("Origin"), r.localAddr))
    return std::unexpected(HandshakeRefusal{403, ""});
  const auto protocols = Subprotocols(r.headers);
  // Two offered names are refused whether they come in one field or in two; none is picked.
  if (protocols.size() > 1)
    return std::unexpected(HandshakeRefusal{400, "more than one subprotocol offered"});
  return protocols.empty() ? std::string() : std::string(protocols.front());
}

std::unique_ptr<WebSocket> UpgradeWebSocket(const Request& r, ResponseWriter& w) {
  auto check = CheckWebSocketHandshake(r);
  if (!check) {
    const HandshakeRefusal& refusal = check.error();
    // Only the version refusal names the version this server speaks, and the header is set before
    // the status is written.
    if (refusal.versionHeader) w.Header().Set("Sec-WebSocket-Version", "13");
    // An empty message, as with the Origin refusal, sends the status alone with no body.
    if (refusal.message.empty()) {
      w.WriteHeader(refusal.status);
    } else {
      PlainError(w, refusal.status, refusal.message);
    }
    return nullptr;
  }
  return w.AcceptWebSocket(r, *check);
}

Handler WebSocketHandler(std::function<void(WebSocket&)> serve) {
  return [serve = std::move(serve)](const Request& r, ResponseWriter& w) {
    // The WebSocket lives only while serve runs; it is destroyed when serve returns, which ends
    // the connection.
    if (auto ws = UpgradeWebSocket(r, w)) serve(*ws);
  };
}

Handler WebSocketHandler(std::function<void(const base::Context&, WebSocket&)> serve) {
  return [serve = std::move(serve)](const Request& r, ResponseWriter& w) {
    if (auto ws = UpgradeWebSocket(r, w)) serve(r.context, *ws);
  };
}

base::Result<void> WebSocket::SendBinaryParts(std::span<const std::span<const uint8_t>> parts) {
  // Every part is copied into one string, so this default costs one extra copy of the whole
  // message.
  std::string joined;
  for (const auto& part : parts)
    joined.append(reinterpret_cast<const char*>(part.data()), part.size());
  return SendBinary(joined);
}

base::Result<bool> WebSocket::SendIfRoom(std::span<const std::span<const uint8_t>> parts,
                                         bool binary) {
  // Room is never checked here: the message goes out as SendBinary or SendText sends it, and true
  // comes back once that send succeeds.
  std::string joined;
  for (const auto& part : parts)
    joined.append(reinterpret_cast<const char*>(part.data()), part.size());
  PELKO_RETURN_IF_ERROR(binary ? SendBinary(joined) : SendText(joined));
  return true;
}

}  // namespace http
