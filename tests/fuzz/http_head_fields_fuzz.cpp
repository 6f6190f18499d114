// Request heads of many fields to the real transport: the input's first two bytes say how
// many fields, the rest gives the field lines that repeat until there are that many, on a
// plain request or a WebSocket handshake. However they are made, a head with more fields
// than the cap is never served, and what a handler sees of a served head is whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/mux.h"
#include "http/replies.h"
#include "http/websocket.h"
#include "loopback.h"

namespace {

constexpr std::size_t kFieldCap = 100;  // the transport's default
// Fields the two request forms carry besides the repeated ones.
constexpr std::size_t kPlainFields = 1, kHandshakeFields = 6;

fuzz::Loopback& Server() {
  static fuzz::Loopback* server = [] {
    auto* mux = new http::ServeMux();
    mux->Handle("/", [](const http::Request& r, http::ResponseWriter& w) {
      if (r.headers.size() > kFieldCap) __builtin_trap();
      http::PlainError(w, 200, std::to_string(r.headers.size()));
    });
    mux->Handle("/ws", [](const http::Request& r, http::ResponseWriter& w) {
      if (r.headers.size() > kFieldCap) __builtin_trap();
      if (auto ws = http::UpgradeWebSocket(r, w)) {
        // The head is gone once the WebSocket has the connection.
        if (!r.headers.empty() || !r.target.empty()) __builtin_trap();
        ws->Close();
      }
    });
    return new fuzz::Loopback(mux->AsHandler());
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::size_t count = (std::size_t{data[0]} << 8 | data[1]) % 4096;
  const bool handshake = count & 1;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  std::vector<std::string_view> lines;
  while (!rest.empty() && lines.size() < 64) {
    const auto end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  if (lines.empty()) lines.push_back("a:");
  std::string head =
      handshake ? Server().WebSocketHandshake("/ws") : "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  head.resize(head.size() - 2);  // the fields go before the blank line
  for (std::size_t i = 0; i < count; ++i) {
    head.append(lines[i % lines.size()]);
    head.append("\r\n");
  }
  head.append("\r\n");
  const std::string reply = Server().Exchange(head);
  // Every line of the input may be a field, never more than that: beyond the cap the
  // head is refused whatever its lines hold.
  const std::size_t fields = count + (handshake ? kHandshakeFields : kPlainFields);
  const bool served = reply.starts_with("HTTP/1.1 200") || reply.starts_with("HTTP/1.1 101");
  if (served && fields > kFieldCap) {
    // Lines holding CR LF split into more fields, an empty line ends the head early and one
    // that starts with a blank continues the field before it: only a head whose every
    // repeated line is one field of its own is judged.
    bool plain = true;
    for (auto line : lines)
      plain = plain && !line.empty() && line[0] != ' ' && line[0] != '\t' &&
              line.find_first_of("\r\n") == std::string_view::npos;
    if (plain) __builtin_trap();
  }
  return 0;
}
