// What the real transport writes on a WebSocket: a handler sends the messages the input
// describes (text, binary, binary in parts, of sizes around every length encoding) and then
// closes. Each must arrive as one final, unmasked frame with the shortest length encoding,
// the payload as sent, text as UTF-8, and nothing after the close frame (1000).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "http/websocket.h"
#include "loopback.h"

namespace {

struct Message {
  int kind = 0;  // 0 text, 1 binary, 2 binary in parts
  std::string payload;
  std::vector<std::size_t> cuts;  // where the parts of kind 2 end
};

// Each message: a kind byte, two length bytes (the length scaled so that 125, 126, 65535 and
// 65536 are all reached), then its payload's seed bytes.
std::vector<Message> Read(std::string_view in) {
  std::vector<Message> out;
  while (in.size() >= 3 && out.size() < 8) {
    Message m;
    m.kind = static_cast<unsigned char>(in[0]) % 3;
    std::size_t length =
        (static_cast<unsigned char>(in[1]) << 8) | static_cast<unsigned char>(in[2]);
    if (in[0] & 0x10) length += 65536 - 512;
    in.remove_prefix(3);
    const std::string_view seed = in.substr(0, std::min<std::size_t>(in.size(), 16));
    in.remove_prefix(seed.size());
    for (std::size_t i = 0; i < length; ++i)
      m.payload += seed.empty() ? 'x' : seed[i % seed.size()];
    if (m.kind == 0) m.payload = base::ValidUTF8(m.payload);
    for (unsigned char c : seed)
      if (c < m.payload.size()) m.cuts.push_back(c);
    std::sort(m.cuts.begin(), m.cuts.end());
    out.push_back(std::move(m));
  }
  return out;
}

const std::vector<Message>* current = nullptr;  // the input being served

struct Target {
  fuzz::Loopback server{http::WebSocketHandler([](http::WebSocket& ws) {
    for (const Message& m : *current) {
      base::Result<void> sent = base::Ok();
      const auto* bytes = reinterpret_cast<const uint8_t*>(m.payload.data());
      if (m.kind == 0) {
        sent = ws.SendText(m.payload);
      } else if (m.kind == 1) {
        sent = ws.SendBinary(m.payload);
      } else {
        std::vector<std::span<const uint8_t>> parts;
        std::size_t from = 0;
        for (std::size_t cut : m.cuts) {
          parts.emplace_back(bytes + from, cut - from);
          from = cut;
        }
        parts.emplace_back(bytes + from, m.payload.size() - from);
        sent = ws.SendBinaryParts(parts);
      }
      if (!sent) std::abort();
    }
    ws.Close();
  })};
  std::string handshake;
};

Target& Get() {
  static Target* t = [] {
    auto* target = new Target();
    target->handshake = target->server.WebSocketHandshake("/ws");
    return target;
  }();
  return *t;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "websocket_send_fuzz: %s\n", what);
  std::abort();
}

struct Frame {
  unsigned char first = 0;
  std::string payload;
};

// The next frame off the front of `in`, checked for what every server frame must be.
Frame Next(std::string_view& in) {
  if (in.size() < 2) Fail("frame cut short");
  Frame f;
  f.first = static_cast<unsigned char>(in[0]);
  const auto second = static_cast<unsigned char>(in[1]);
  if ((f.first & 0x80) == 0) Fail("a fragment: every message goes as one final frame");
  if (f.first & 0x70) Fail("reserved bits set");
  if (second & 0x80) Fail("a masked server frame");
  std::uint64_t length = second & 0x7F;
  std::size_t header = 2;
  if (length >= 126) {
    const std::size_t extra = length == 126 ? 2 : 8;
    if (in.size() < 2 + extra) Fail("length cut short");
    length = 0;
    for (std::size_t i = 0; i < extra; ++i)
      length = (length << 8) | static_cast<unsigned char>(in[2 + i]);
    if (extra == 2 && length < 126) Fail("length not in its shortest form");
    if (extra == 8 && (length < 65536 || length >> 63)) Fail("length not in its shortest form");
    header += extra;
  }
  if (in.size() < header + length) Fail("payload cut short");
  f.payload = std::string(in.substr(header, length));
  in.remove_prefix(header + length);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<Message> messages =
      Read(std::string_view(reinterpret_cast<const char*>(data), size));
  current = &messages;
  Target& t = Get();
  const std::string answer = t.server.Exchange(t.handshake);
  std::string_view in = answer;
  const auto end = in.find("\r\n\r\n");
  if (!in.starts_with("HTTP/1.1 101 ") || end == std::string_view::npos) Fail("no handshake");
  in.remove_prefix(end + 4);
  for (const Message& m : messages) {
    const Frame f = Next(in);
    if ((f.first & 0x0F) != (m.kind == 0 ? 1 : 2)) Fail("wrong opcode");
    if (f.payload != m.payload) Fail("payload changed");
    if (m.kind == 0 && base::ValidUTF8(f.payload) != f.payload) Fail("text not UTF-8");
  }
  const Frame close = Next(in);
  if ((close.first & 0x0F) != 8 || close.payload != std::string("\x03\xE8", 2))
    Fail("no close frame with 1000");
  if (!in.empty()) Fail("bytes after the close frame");
  current = nullptr;
  return 0;
}
