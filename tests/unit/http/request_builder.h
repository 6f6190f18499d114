/*
 * Builds a Request as the transport would, for handler tests. The target is split into path and
 * query, a loopback Host and peer addresses are filled in, and the caller's headers go on top.
 */
#pragma once
// Requests for handler tests, as the transport would build them.

#include <initializer_list>
#include <string>
#include <utility>

#include "http/http.h"
#include "http/url.h"

namespace http::testing {

inline Request MakeRequest(std::string method, std::string target,
                           std::initializer_list<std::pair<std::string, std::string>> headers = {},
                           std::string body = "") {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  if (auto t = ParseTarget(r.target)) {
    r.path = t->path;
    r.rawQuery = t->rawQuery;
  }
  r.headers.Add("Host", "127.0.0.1:8090");
  for (const auto& [n, v] : headers) {
    // A caller's Host replaces the default, so the request keeps a single Host field, which r.host
    // then copies.
    if (n == "Host") {
      r.headers.Set(n, v);
    } else {
      r.headers.Add(n, v);
    }
  }
  r.host = std::string(r.headers.Get("Host"));
  r.body = std::move(body);
  r.remoteAddr = "127.0.0.1:50000";
  r.localAddr = "127.0.0.1:8090";
  return r;
}

}  // namespace http::testing
