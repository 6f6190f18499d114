#pragma once
// base::ProxyEnvironment: which proxy an outgoing request uses, decided from the
// standard variables by one rule of our own. libcurl's built-in rule ignores
// upper-case HTTP_PROXY and never bypasses the local host, so the HTTP client asks
// this class and hands libcurl the answer explicitly. A value type; thread-safe to read.
//
//   auto env = base::ProxyEnvironment::FromEnvironment();
//   std::string proxy = env.ProxyFor("https", "api.example.com", 443);  // "" = direct
//
// The rule: HTTPS_PROXY (or https_proxy) for https URLs, HTTP_PROXY (or http_proxy)
// for http URLs, upper case first; no proxy for "localhost" and loopback addresses;
// NO_PROXY (or no_proxy) is "*" or a comma-separated list of IP addresses, CIDR
// ranges and domain names, each optionally with ":port"; "example.com" matches the
// domain and its subdomains, ".example.com" and "*.example.com" only subdomains.

#include <string>
#include <string_view>

namespace base {

struct ProxyEnvironment {
  std::string httpProxy{};
  std::string httpsProxy{};
  std::string noProxy{};

  // The variables as they are set now; a set but empty variable counts as unset.
  [[nodiscard]] static ProxyEnvironment FromEnvironment();

  // The proxy URL for a request to scheme://host:port, or "" for a direct connection.
  // `host` may carry IPv6 brackets; a proxy given without a scheme is an http:// proxy.
  [[nodiscard]] std::string ProxyFor(std::string_view scheme, std::string_view host,
                                     int port) const;
};

}  // namespace base
