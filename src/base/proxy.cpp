/*
 * Decides the proxy for one request from three environment strings. ProxyFor picks the variable by
 * scheme and goes direct for localhost and loopback. It then tests each NO_PROXY entry with
 * Excludes: CIDR entries through InRange, address entries by exact bytes, and others as domain
 * suffixes. Addresses become the 16-byte Ip form, so both families share one comparison.
 */
#include "base/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/text.h"

namespace base {
namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The first of the two spellings that is set and not empty.
std::string GetenvAny(const char* upper, const char* lower) {
  std::string v = Getenv(upper);
  // A set but empty upper-case spelling falls through to the lower-case one.
  return v.empty() ? Getenv(lower) : v;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view StripBrackets(std::string_view host) {
  // Only a host wrapped at both ends is stripped; "[::1" stays as it is.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

// An IP address as 16 bytes (IPv4 mapped into IPv6), so one comparison serves both.
struct Ip {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

std::optional<Ip> ParseIp(std::string_view text) {
  std::string s(StripBrackets(text));
  Ip ip;
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.v4 = true;
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(ip.bytes.data(), &a6, 16);
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const Ip& ip) {
  static constexpr std::array<unsigned char, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
  if (ip.v4) return ip.bytes[12] == 127;
  return ip.bytes == kV6Loopback;
}

// Whether `ip` lies in `net`/`bits` (bits counted in the address family of `net`).
bool InRange(const Ip& ip, const Ip& net, int bits) {
  // A v4 range never matches an address parsed as v6, even an IPv4-mapped one written in v6 form.
  if (ip.v4 != net.v4) return false;
  // A v4 prefix counts from byte 12: /8 becomes 104 bits, covering the ten zeros, ff ff and the
  // first octet.
  if (net.v4) bits += 96;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // With 3 bits left the mask is 0xe0; once bits drops to zero or below, the loop ends.
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((ip.bytes[i] & mask) != (net.bytes[i] & mask)) return false;
  }
  return true;
}

// Splits "host:port" or "[v6]:port"; the port is empty when there is none.
void SplitHostPort(std::string_view entry, std::string_view& host, std::string_view& port) {
  host = entry;
  port = {};
  if (entry.starts_with('[')) {
    size_t close = entry.find(']');
    if (close != std::string_view::npos && close + 1 < entry.size() && entry[close + 1] == ':') {
      host = entry.substr(0, close + 1);
      port = entry.substr(close + 2);
    }
    return;
  }
  size_t colon = entry.rfind(':');
  // More than one colon means a bare IPv6 address, which is left whole with no port.
  if (colon != std::string_view::npos && entry.find(':') == colon) {  // one colon: not IPv6
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
}

// Whether one NO_PROXY entry excludes the request's host.
bool Excludes(std::string_view entry, std::string_view host, const std::optional<Ip>& hostIp,
              std::string_view port) {
  if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
    auto net = ParseIp(entry.substr(0, slash));
    int bits = -1;
    auto digits = entry.substr(slash + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (!net || ec != std::errc() || end != digits.data() + digits.size() || bits < 0 ||
        bits > (net->v4 ? 32 : 128))
      return false;
    // A CIDR entry can match only a host given as an address, never a name.
    return hostIp && InRange(*hostIp, *net, bits);
  }
  std::string_view entryHost, entryPort;
  SplitHostPort(entry, entryHost, entryPort);
  if (entryHost.empty()) return false;
  // A port in the entry must equal the request's port, compared as decimal text.
  if (!entryPort.empty() && entryPort != port) return false;
  // An address entry matches only the same address, never as a domain suffix.
  if (auto ip = ParseIp(entryHost)) return hostIp && hostIp->bytes == ip->bytes;
  // Trace: "*.example.com" loses its star, and ".example.com" keeps its dot as the suffix, so only
  // subdomains match. "example.com" gives the suffix ".example.com", which matches
  // "a.example.com", and it also matches itself exactly.
  if (entryHost.starts_with("*.")) entryHost.remove_prefix(1);
  bool matchExact = !entryHost.starts_with('.');
  std::string suffix = matchExact ? "." + std::string(entryHost) : std::string(entryHost);
  if (host.ends_with(suffix)) return true;
  return matchExact && host == entryHost;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::FromEnvironment() {
  return ProxyEnvironment{
      .httpProxy = GetenvAny("HTTP_PROXY", "http_proxy"),
      .httpsProxy = GetenvAny("HTTPS_PROXY", "https_proxy"),
      .noProxy = GetenvAny("NO_PROXY", "no_proxy"),
  };
}

std::string ProxyEnvironment::ProxyFor(std::string_view scheme, std::string_view host,
                                       int port) const {
  std::string lowerScheme = Lower(scheme);
  const std::string& proxy = lowerScheme == "https"  ? httpsProxy
                             : lowerScheme == "http" ? httpProxy
                                                     : std::string();
  if (proxy.empty()) return {};

  // Brackets are removed so that "[::1]" parses as an address; lower case makes names compare
  // case-blind.
  std::string lowerHost = Lower(StripBrackets(host));
  auto hostIp = ParseIp(lowerHost);
  if (lowerHost == "localhost" || (hostIp && IsLoopback(*hostIp))) return {};

  std::string portText = std::to_string(port);
  std::string_view list = noProxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = Lower(Trim(list.substr(0, comma), kBlanks));
    // Empty entries from stray commas are skipped; "*" ends the walk with a direct connection.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry == "*") return {};
    if (!entry.empty() && Excludes(entry, lowerHost, hostIp, portText)) return {};
  }

  if (proxy.find("://") == std::string::npos) return "http://" + proxy;
  return proxy;
}

}  // namespace base
