/*
 * Guards the local API. corsMiddleware refuses duplicate Origin headers, non-loopback Host names
 * and cross-origin requests other than GET, answers preflight OPTIONS with 204, and passes the
 * rest to the next handler through OriginGuardWriter. At the first header, write or flush, that
 * writer replaces whatever Access-Control-Allow-Origin the route set with the loopback origin, or
 * removes it. Finish starts the reply when the handler wrote nothing.
 */
#include "http/safety.h"

#include <string>

#include "base/text.h"
#include "http/replies.h"
#include "http/websocket.h"

namespace http {
namespace {

constexpr std::string_view kTwoOrigins = "Bad Request: too many Origin headers";

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The port of "host:port" or "[v6]:port"; empty when there is none.
std::string_view PortOf(std::string_view addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return {};
  // A ']' after the last colon means that colon sits inside an IPv6 literal with no port, as in
  // "[::1]".
  if (addr.find(']') != std::string_view::npos && addr.rfind(']') > colon) return {};
  return addr.substr(colon + 1);
}

// Holds every reply of a route to the origin rule, whatever the route set
// itself (several routes set Access-Control-Allow-Origin to "*").
class OriginGuardWriter final : public ResponseWriter {
 public:
  OriginGuardWriter(ResponseWriter& inner, std::string allowed)
      : inner_(inner), allowed_(std::move(allowed)) {}

  Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    Guard();
    inner_.WriteHeader(status);
  }
  bool Write(std::string_view data) override {
    Guard();
    return inner_.Write(data);
  }
  bool Flush() override {
    Guard();
    return inner_.Flush();
  }
  std::unique_ptr<WebSocket> AcceptWebSocket(const Request& r,
                                             std::string_view subprotocol) override {
    auto ws = inner_.AcceptWebSocket(r, subprotocol);
    // An accepted upgrade marks the writer guarded, so Finish writes nothing after the 101.
    if (ws) guarded_ = true;  // the upgrade answer is the WebSocket layer's own
    return ws;
  }

  // After the handler: a reply it never started is started here.
  void Finish() {
    if (!guarded_) WriteHeader(200);
  }

 private:
  void Guard() {
    if (guarded_) return;
    guarded_ = true;
    Headers& h = inner_.Header();
    if (allowed_.empty()) {
      h.Del("Access-Control-Allow-Origin");
    } else {
      h.Set("Access-Control-Allow-Origin", allowed_);
    }
  }

  ResponseWriter& inner_;
  const std::string allowed_;
  bool guarded_ = false;
};

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  for (std::string_view name : {"localhost", "127.0.0.1", "[::1]"}) {
    if (host.size() < name.size() || !base::EqualFold(host.substr(0, name.size()), name)) continue;
    const std::string_view rest = host.substr(name.size());
    if (rest.empty() || (rest.front() == ':' && AllDigits(rest.substr(1)))) return true;
  }
  return false;
}

bool IsLoopbackOrigin(std::string_view origin, std::string_view localAddr) {
  const std::string_view port = PortOf(localAddr);
  // Without a numeric port in the local address no origin can match, so every Origin is treated as
  // cross-origin.
  if (!AllDigits(port)) return false;
  for (std::string_view name : {"localhost", "127.0.0.1", "[::1]"}) {
    if (origin == "http://" + std::string(name) + ":" + std::string(port)) return true;
  }
  return false;
}

Handler corsMiddleware(Handler next) {
  return [next = std::move(next)](const Request& r, ResponseWriter& w) {
    // Which Origin counts must not be left to whoever reads the fields next.
    if (r.headers.Values("Origin").size() > 1) {
      PlainError(w, 400, kTwoOrigins);
      return;
    }
    if (!IsLoopbackHost(r.host)) {
      PlainError(w, 403, "forbidden: host is not a loopback name");
      return;
    }
    const bool hasOrigin = r.headers.Has("Origin");
    const std::string_view origin = r.headers.Get("Origin");
    const bool loopbackOrigin = hasOrigin && IsLoopbackOrigin(origin, r.localAddr);
    // A foreign Origin may still GET, but its reply carries no Allow-Origin, so a browser
    // withholds it from the page.
    if (hasOrigin && !loopbackOrigin && r.method != "GET") {
      PlainError(w, 403, "forbidden: cross-origin request");
      return;
    }
    Headers& h = w.Header();
    if (loopbackOrigin) h.Set("Access-Control-Allow-Origin", origin);
    h.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    h.Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
    // Add keeps any Vary already present; replies differ by Origin because Allow-Origin echoes it.
    h.Add("Vary", "Origin");
    if (r.method == "OPTIONS") {
      w.WriteHeader(204);
      return;
    }
    // An empty allowed origin makes the guard delete any Allow-Origin the route sets.
    OriginGuardWriter guarded(w, loopbackOrigin ? std::string(origin) : std::string());
    next(r, guarded);
    guarded.Finish();
  };
}

}  // namespace http
