/*
 * Rejects requests unless they come through a loopback host name and, for anything but GET, from a
 * loopback page origin. The middleware checks the Host header first, then the Origin header, and
 * only then passes the request to the wrapped handler. The origin check also needs the server's
 * own bound port.
 */
#include "api/safety.h"

#include <string>

#include "api/replies.h"

namespace api {
namespace {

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
  // A closing bracket after the last colon means that colon lies inside an IPv6 literal: "[::1]"
  // gives empty, while "[::1]:8090" gives "8090".
  if (addr.find(']') != std::string_view::npos && addr.rfind(']') > colon) return {};
  return addr.substr(colon + 1);
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  for (std::string_view name : {"localhost", "127.0.0.1", "[::1]"}) {
    if (host.size() < name.size() || !EqualFold(host.substr(0, name.size()), name)) continue;
    const std::string_view rest = host.substr(name.size());
    if (rest.empty() || (rest.front() == ':' && AllDigits(rest.substr(1)))) return true;
  }
  return false;
}

bool IsLoopbackOrigin(std::string_view origin, std::string_view localAddr) {
  const std::string_view port = PortOf(localAddr);
  if (!AllDigits(port)) return false;
  for (std::string_view name : {"localhost", "127.0.0.1", "[::1]"}) {
    // The match is exact, so an origin with another port, with https, or with no port is not
    // loopback.
    if (origin == "http://" + std::string(name) + ":" + std::string(port)) return true;
  }
  return false;
}

Handler corsMiddleware(Handler next) {
  return [next = std::move(next)](const Request& r, ResponseWriter& w) {
    if (!IsLoopbackHost(r.host)) {
      PlainError(w, 403, "forbidden: host is not a loopback name");
      return;
    }
    const bool hasOrigin = r.headers.Has("Origin");
    const std::string_view origin = r.headers.Get("Origin");
    const bool loopbackOrigin = hasOrigin && IsLoopbackOrigin(origin, r.localAddr);
    // A GET from a foreign origin still runs, only without Access-Control-Allow-Origin; every
    // other method from such an origin is refused.
    if (hasOrigin && !loopbackOrigin && r.method != "GET") {
      PlainError(w, 403, "forbidden: cross-origin request");
      return;
    }
    Headers& h = w.Header();
    if (loopbackOrigin) h.Set("Access-Control-Allow-Origin", origin);
    h.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    h.Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
    h.Add("Vary", "Origin");
    // Preflight requests end here, after the headers above are set, without reaching the wrapped
    // handler.
    if (r.method == "OPTIONS") {
      w.WriteHeader(204);
      return;
    }
    next(r, w);
  };
}

}  // namespace api
