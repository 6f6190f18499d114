#pragma once
// The loopback-only rules and the CORS answers in front of every route. This
// API moves the mouse and types, so no web page may drive it: a request whose
// Host is not a loopback name is refused (DNS rebinding), a non-GET request
// carrying a foreign Origin is refused before any handler runs, and CORS
// answers name the request's Origin only when it is this server's own loopback
// origin. Programs that send no Origin (curl, scripts) are unaffected.
// Plain functions, thread-safe.

#include <string_view>

#include "http/http.h"

namespace http {

// localhost, 127.0.0.1 or [::1] (any case), with or without a port.
[[nodiscard]] bool IsLoopbackHost(std::string_view host);

// http://localhost:PORT, http://127.0.0.1:PORT or http://[::1]:PORT, PORT being
// the port of `localAddr` ("127.0.0.1:8090").
[[nodiscard]] bool IsLoopbackOrigin(std::string_view origin, std::string_view localAddr);

// Wraps `next`: refuses two Origin fields with 400, and with 403 as above; sets Vary: Origin, the
// request's Origin as Access-Control-Allow-Origin when it is a loopback origin,
// Access-Control-Allow-Methods "GET, POST, OPTIONS" and
// Access-Control-Allow-Headers "Content-Type, Authorization"; answers OPTIONS
// with 204 and an empty body without calling `next`. A route may replace the
// CORS fields, but an Access-Control-Allow-Origin it sets is rewritten to the
// request's loopback origin, or dropped.
[[nodiscard]] Handler corsMiddleware(Handler next);

}  // namespace http
