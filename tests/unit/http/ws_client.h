#pragma once
// A small WebSocket client for the API tests, over a plain socket so that the frames the
// server sends are seen as they are. Not thread-safe.
//
//   testing::WsClient ws(port, "/ws/frames", origin);
//   ASSERT_EQ(ws.Handshake(), 101);
//   auto frame = ws.Next();   // opcode, payload

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "raw_conn.h"

namespace http::testing {

struct WsFrame {
  bool fin = false;
  int opcode = 0;  // 1 text, 2 binary, 8 close
  bool masked = false;
  std::string payload;
};

class WsClient {
 public:
  WsClient(int port, std::string path, std::string origin)
      : conn_(port), path_(std::move(path)), origin_(std::move(origin)) {}

  // Sends the upgrade request; the reply's status (101 when accepted), 0 on no reply.
  int Handshake() {
    std::string req = "GET " + path_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    req += "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    req += "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!origin_.empty()) req += "Origin: " + origin_ + "\r\n";
    req += "\r\n";
    if (!conn_.Send(req) || !conn_.ReadUntil("\r\n\r\n")) return 0;
    const std::string head = conn_.TakeThrough("\r\n\r\n");
    return std::stoi(head.substr(9, 3));
  }

  // The next frame the server sent, its pings skipped (a server may ping a slow reader to
  // learn its receive window); nothing on EOF or after `timeout`.
  std::optional<WsFrame> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    for (;;) {
      auto frame = NextFrame(timeout);
      if (!frame || frame->opcode != 0x9) return frame;
    }
  }

  // The next frame the server sent, pings too; nothing on EOF or after `timeout`.
  std::optional<WsFrame> NextFrame(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!conn_.ReadAtLeast(2, timeout)) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(conn_.buffer()[0]);
    const auto b1 = static_cast<unsigned char>(conn_.buffer()[1]);
    std::size_t header = 2;
    uint64_t len = b1 & 0x7F;
    if (len >= 126) {
      const std::size_t extra = len == 126 ? 2 : 8;
      if (!conn_.ReadAtLeast(2 + extra, timeout)) return std::nullopt;
      len = 0;
      for (std::size_t i = 0; i < extra; ++i)
        len = (len << 8) | static_cast<unsigned char>(conn_.buffer()[2 + i]);
      header += extra;
    }
    if (b1 & 0x80) header += 4;
    if (!conn_.ReadAtLeast(header + len, timeout)) return std::nullopt;
    conn_.Take(header);
    return WsFrame{(b0 & 0x80) != 0, b0 & 0x0F, (b1 & 0x80) != 0, conn_.Take(len)};
  }

  // One masked text frame, as a browser sends it.
  bool SendText(std::string_view payload) {
    std::string out;
    out += static_cast<char>(0x81);
    out += static_cast<char>(0x80 | payload.size());  // short payloads only
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    out.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) out += payload[i] ^ key[i % 4];
    return conn_.Send(out);
  }

  RawConn& conn() { return conn_; }

 private:
  RawConn conn_;
  std::string path_;
  std::string origin_;
};

}  // namespace http::testing
