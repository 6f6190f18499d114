// Raw bytes as the frames a client sends after a valid handshake: the real transport's
// WebSocket reader (masking, lengths, fragments, control frames, UTF-8 of text) with a
// handler that echoes every message, as the control channel answers each command.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/websocket.h"
#include "loopback.h"

namespace {

struct Target {
  fuzz::Loopback server{http::WebSocketHandler([](http::WebSocket& ws) {
    while (auto m = ws.Receive(1 << 20)) {
      if (!(m->binary ? ws.SendBinary(m->data) : ws.SendText(m->data))) break;
    }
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Target& t = Get();
  (void)t.server.Exchange(t.handshake + std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
