/*
 * Routes requests by path. Handle stores every pattern in an exact map, and each pattern ending in
 * a slash also goes into a subtree list as a pointer to that stored handler, kept longest first.
 * ServeHTTP first redirects an unclean path, then asks Match under the shared lock; Match tries
 * the exact map, then the first subtree prefix. The pointers stay valid because std::map nodes do
 * not move when others are inserted.
 */
#include "http/mux.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "http/replies.h"
#include "http/url.h"

namespace http {

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // Runs one step past the last slash so the final segment is read; for "/a/" the last pass reads
  // an empty segment at i == 3.
  while (i <= path.size()) {
    const auto slash = path.find('/', i);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view seg = path.substr(i, end - i);
    // A ".." above the root is dropped, so "/../a" becomes "/a".
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = end + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (path.ends_with('/')) out += '/';
  return out;
}

void ServeMux::Handle(std::string pattern, Handler handler) {
  std::unique_lock lock(mu_);
  if (pattern.empty() || pattern.front() != '/' || exact_.contains(pattern) || !handler) {
    std::fprintf(stderr, "http::ServeMux: invalid or repeated pattern %s\n", pattern.c_str());
    std::abort();
  }
  auto [it, _] = exact_.emplace(pattern, std::move(handler));
  if (pattern.back() == '/') {
    auto pos = subtrees_.begin();
    while (pos != subtrees_.end() && pos->first.size() >= pattern.size()) ++pos;
    subtrees_.emplace(pos, pattern, &it->second);
  }
}

const Handler* ServeMux::Match(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  for (const auto& [prefix, handler] : subtrees_)
    if (path.starts_with(prefix)) return handler;
  return nullptr;
}

void ServeMux::ServeHTTP(const Request& r, ResponseWriter& w) const {
  // CONNECT requests skip the clean-path redirect and go straight to matching.
  if (r.method != "CONNECT") {
    const std::string clean = CleanPath(r.path);
    if (clean != r.path) {
      std::string location = EscapePath(clean);
      if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
      Redirect(r, w, location, 301);
      return;
    }
  }
  const Handler* h = nullptr;
  {
    std::shared_lock lock(mu_);
    h = Match(r.path);
  }
  if (!h) {
    NotFound(w);
    return;
  }
  (*h)(r, w);
}

Handler ServeMux::AsHandler() const {
  return [this](const Request& r, ResponseWriter& w) { ServeHTTP(r, w); };
}

}  // namespace http
