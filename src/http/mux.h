#pragma once
// http::ServeMux: the request multiplexer that carries every route. A pattern
// without a trailing slash matches only that path; one ending in a slash
// matches itself and everything below it; the longest match wins; the query
// plays no part. A path that is not clean (repeated slashes, "." or "..") is
// answered 301 with its clean form; a path nothing matches gets the plain 404.
// Routes are registered before serving; ServeHTTP is thread-safe.
//
//   http::ServeMux mux;
//   mux.Handle("/api/status", status);
//   mux.Handle("/api/config/providers/", providers);   // the whole subtree
//   server = http::HttpServer::Listen(opts, http::corsMiddleware(mux.AsHandler()));

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace http {

// A path as Go's path.Clean leaves it, rooted, keeping a trailing slash:
// "//a/./b/../c/" → "/a/c/".
[[nodiscard]] std::string CleanPath(std::string_view path);

class ServeMux {
 public:
  // Registering a pattern twice, or one that does not start with "/", is a
  // programming error and ends the process.
  void Handle(std::string pattern, Handler handler);

  void ServeHTTP(const Request& r, ResponseWriter& w) const;

  // This multiplexer as a handler; it must outlive the handler.
  [[nodiscard]] Handler AsHandler() const;

 private:
  const Handler* Match(std::string_view path) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, Handler, std::less<>> exact_;
  std::vector<std::pair<std::string, const Handler*>> subtrees_;  // longest first
};

}  // namespace http
