#include "base/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace base {
namespace {

TEST(ProxyTest, ChoosesByScheme) {
  ProxyEnvironment env{.httpProxy = "http://p1:3128", .httpsProxy = "p2:8080", .noProxy = ""};
  EXPECT_EQ(env.ProxyFor("http", "api.example.com", 80), "http://p1:3128");
  EXPECT_EQ(env.ProxyFor("HTTPS", "api.example.com", 443), "http://p2:8080");  // scheme added
  EXPECT_EQ(ProxyEnvironment{}.ProxyFor("https", "api.example.com", 443), "");
  // An https request does not fall back to the HTTP proxy; with no HTTPS proxy the answer is
  // empty.
  EXPECT_EQ(ProxyEnvironment{.httpProxy = "http://p1"}.ProxyFor("https", "a.com", 443), "");
}

TEST(ProxyTest, NoProxyRules) {
  struct Case {
    const char* noProxy;
    const char* host;
    int port;
    bool direct;
  };
  // Each case asks whether the host goes direct, meaning ProxyFor returns an empty string.
  const Case cases[] = {
      // the local host never goes through a proxy
      {"", "localhost", 80, true},
      {"", "LocalHost", 80, true},
      {"", "127.0.0.1", 80, true},
      {"", "127.8.9.10", 80, true},
      {"", "[::1]", 80, true},
      {"", "api.localhost", 80, false},
      {"", "10.0.0.1", 80, false},
      {"*", "anything.example", 80, true},
      // a domain matches itself and its subdomains; a leading dot or "*." only subdomains
      {"example.com", "example.com", 80, true},
      {"example.com", "api.example.com", 80, true},
      {"example.com", "badexample.com", 80, false},
      {".example.com", "example.com", 80, false},
      {".example.com", "api.example.com", 80, true},
      {"*.example.com", "example.com", 80, false},
      {"*.example.com", "a.b.example.com", 80, true},
      {" other.org , Example.COM ", "example.com", 80, true},
      // ports, IP addresses and ranges
      {"example.com:8080", "example.com", 8080, true},
      {"example.com:8080", "example.com", 80, false},
      {"10.1.2.3", "10.1.2.3", 80, true},
      {"10.1.2.3", "10.1.2.4", 80, false},
      {"10.0.0.0/8", "10.200.1.1", 80, true},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      {"fd00::/8", "[fd12::1]", 80, true},
      {"[fd12::1]:80", "[fd12::1]", 80, true},
      {"10.0.0.0/99", "10.0.0.1", 80, false},
  };
  for (const auto& c : cases) {
    // Only httpProxy is set, so an empty answer to an http request can only mean direct.
    ProxyEnvironment env{.httpProxy = "http://proxy:1", .httpsProxy = "", .noProxy = c.noProxy};
    EXPECT_EQ(env.ProxyFor("http", c.host, c.port).empty(), c.direct)
        << "NO_PROXY=" << c.noProxy << " host=" << c.host << ":" << c.port;
  }
}

TEST(ProxyTest, ReadsUpperCaseFirst) {
  setenv("HTTP_PROXY", "http://upper:1", 1);
  setenv("http_proxy", "http://lower:1", 1);
  setenv("HTTPS_PROXY", "", 1);  // set but empty counts as unset
  setenv("https_proxy", "http://lower-s:1", 1);
  // With NO_PROXY unset, the lower-case no_proxy is read.
  unsetenv("NO_PROXY");
  setenv("no_proxy", "internal", 1);
  auto env = ProxyEnvironment::FromEnvironment();
  EXPECT_EQ(env.httpProxy, "http://upper:1");
  EXPECT_EQ(env.httpsProxy, "http://lower-s:1");
  EXPECT_EQ(env.noProxy, "internal");
  // Unsets every variable the test set, so later tests in the process do not see them.
  for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "no_proxy"})
    unsetenv(v);
}

}  // namespace
}  // namespace base
