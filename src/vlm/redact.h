#pragma once
// Keeps a provider's secrets out of every text that leaves it: error texts,
// replies and log lines, even where the service (or anything between) echoes the
// request back. The secrets are the key and the credentials an endpoint URL may
// carry: its user information (user:password@ or a bare token@), its query values
// and its fragment. Internal to vlm; the provider configuration API lists endpoints
// through RedactEndpoint.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vlm::detail {

// `text` with each occurrence of `key` replaced by "[redacted]"; an empty key
// changes nothing.
[[nodiscard]] inline std::string Redact(std::string text, std::string_view key) {
  if (key.empty()) return text;
  constexpr std::string_view kShown = "[redacted]";
  // Searching on after the replacement: a short key may occur in "[redacted]" itself.
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + kShown.size()))
    text.replace(at, key.size(), kShown);
  return text;
}

// The error itself when it does not hold the key, else its redacted text with its kind.
[[nodiscard]] inline base::Error Redact(const base::Error& e, std::string_view key) {
  if (key.empty() || e.Text().find(key) == std::string::npos) return e;
  return base::Error(Redact(e.Text(), key), e.Kind());
}

// The parts of an endpoint URL that are credentials, as they stand in it.
struct EndpointCredentials {
  std::size_t userinfoAt = 0;      // where the user information starts
  std::string userinfo;            // between "//" and the last "@" of the authority
  std::vector<std::string> query;  // each value (or bare item) of the query
  std::string fragment;            // after "#"
};

[[nodiscard]] inline EndpointCredentials FindCredentials(std::string_view url) {
  EndpointCredentials c;
  if (const std::size_t hash = url.find('#'); hash != std::string_view::npos) {
    c.fragment = url.substr(hash + 1);
    url = url.substr(0, hash);
  }
  if (const std::size_t question = url.find('?'); question != std::string_view::npos) {
    std::string_view query = url.substr(question + 1);
    for (;;) {
      const std::size_t amp = query.find('&');
      std::string_view item = query.substr(0, amp);
      if (const std::size_t eq = item.find('='); eq != std::string_view::npos)
        item.remove_prefix(eq + 1);
      if (!item.empty()) c.query.emplace_back(item);
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
    url = url.substr(0, question);
  }
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t end = std::min(url.find('/', start), url.size());
  const std::size_t at = url.substr(0, end).rfind('@');
  if (at != std::string_view::npos && at >= start) {
    c.userinfoAt = start;
    c.userinfo = url.substr(start, at - start);
  }
  return c;
}

// The endpoint as it may be shown (a listing, a log line, an error): "xxxxx" in place of
// a password, of a bare token before "@", of each query value and of the fragment.
//   "https://u:pw@h/v1?key=k#t" -> "https://u:xxxxx@h/v1?key=xxxxx#xxxxx"
[[nodiscard]] inline std::string RedactEndpoint(std::string_view url) {
  const EndpointCredentials c = FindCredentials(url);
  std::string out;
  if (!c.userinfo.empty()) {
    const std::size_t colon = c.userinfo.find(':');
    out += url.substr(0, c.userinfoAt + (colon == std::string::npos ? 0 : colon + 1));
    out += "xxxxx";
    url.remove_prefix(c.userinfoAt + c.userinfo.size());
  }
  const std::size_t hash = url.find('#');
  const std::string_view beforeHash = url.substr(0, hash);
  const std::size_t question = beforeHash.find('?');
  out += beforeHash.substr(0, question);
  if (question != std::string_view::npos) {
    out += '?';
    std::string_view query = beforeHash.substr(question + 1);
    for (;;) {
      const std::size_t amp = query.find('&');
      const std::string_view item = query.substr(0, amp);
      const std::size_t eq = item.find('=');
      if (eq != std::string_view::npos) out += item.substr(0, eq + 1);
      if (item.size() > (eq == std::string_view::npos ? 0 : eq + 1)) out += "xxxxx";
      if (amp == std::string_view::npos) break;
      out += '&';
      query.remove_prefix(amp + 1);
    }
  }
  if (hash != std::string_view::npos && hash + 1 < url.size()) out += "#xxxxx";
  return out;
}

// Everything a provider must keep out of its texts, built once from its key and endpoint.
class Secrets {
 public:
  Secrets(std::string key, std::string endpoint) {
    if (!key.empty()) values_.push_back(std::move(key));
    const EndpointCredentials c = FindCredentials(endpoint);
    if (!c.userinfo.empty()) {
      const std::size_t colon = c.userinfo.find(':');
      std::string secret = colon == std::string::npos ? c.userinfo : c.userinfo.substr(colon + 1);
      if (!secret.empty()) values_.push_back(std::move(secret));
    }
    for (const auto& v : c.query) values_.push_back(v);
    if (!c.fragment.empty()) values_.push_back(c.fragment);
    shown_ = RedactEndpoint(endpoint);
    if (shown_ != endpoint) endpoint_ = std::move(endpoint);
  }

  // The endpoint in its shown form, then each secret value as "[redacted]".
  [[nodiscard]] std::string operator()(std::string text) const {
    if (!endpoint_.empty())
      for (auto at = text.find(endpoint_); at != std::string::npos;
           at = text.find(endpoint_, at + shown_.size()))
        text.replace(at, endpoint_.size(), shown_);
    for (const auto& v : values_) text = Redact(std::move(text), v);
    return text;
  }
  [[nodiscard]] base::Error operator()(const base::Error& e) const {
    std::string text = (*this)(e.Text());
    if (text == e.Text()) return e;
    return base::Error(std::move(text), e.Kind());
  }

 private:
  std::string endpoint_;  // as configured, only when it holds credentials
  std::string shown_;
  std::vector<std::string> values_;
};

}  // namespace vlm::detail
