#pragma once
// base::HttpClient: the one way the system makes outgoing HTTP requests, over
// libcurl. A client has an optional overall time limit (sending, waiting and
// reading the body) and a proxy rule fixed at construction (base::ProxyEnvironment,
// or a direct connection); it keeps idle connections for reuse. Do() returns once
// the response head has arrived; the body is then read whole or line by line as it
// arrives. No compressed encoding is offered, and whatever libcurl decodes all the same
// (a compressed transfer coding) stops at the body limit while it is decoded. Cancelling
// the request's base::Context ends a transfer within milliseconds. Thread-safe: one client serves
// any number of threads; each HttpResponse belongs to one thread.
//
//   base::HttpClient client({.timeout = 120s});
//   auto req = base::HttpRequest::New("POST", url, body);
//   if (!req) return base::Fail(base::Wrap("creating request: ", req.error()));
//   req->SetHeader("Content-Type", "application/json");
//   auto resp = client.Do(ctx, *std::move(req));
//   if (!resp) return base::Fail(base::Wrap("sending request: ", resp.error()));
//   std::string body;
//   auto read = (*resp)->ReadAll(body);
//
// Error texts quote the request as `Post "scheme://host/path": cause`: a URL is
// never quoted with its query, which may carry a key.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/proxy.h"

namespace base {

struct HttpHeader {
  std::string name;
  std::string value;
};

// The URL as error texts quote it: without query, fragment and password.
[[nodiscard]] std::string RedactURL(std::string_view url);

class HttpRequest {
 public:
  // Fails when `url` does not parse (the error quotes it without its query).
  [[nodiscard]] static Result<HttpRequest> New(std::string method, std::string url,
                                               std::string body = {});

  void SetBody(std::string body) { body_ = std::move(body); }

  // Replaces a header of the same name (case-insensitive) or adds one.
  void SetHeader(std::string_view name, std::string_view value);

  const std::string& Method() const { return method_; }
  const std::string& URL() const { return url_; }
  const std::string& Body() const { return body_; }
  const std::vector<HttpHeader>& Headers() const { return headers_; }

 private:
  friend class HttpClient;
  HttpRequest() = default;
  std::string method_;
  std::string url_;
  std::string scheme_;
  std::string host_;
  int port_ = 0;
  std::string body_;
  std::vector<HttpHeader> headers_;
};

struct HttpClientOptions {
  // Overall limit per request, the body included; zero means none.
  std::chrono::milliseconds timeout{0};
  // No proxy at all, whatever the environment says.
  bool direct = false;
  // The proxy variables; read from the process environment at construction when absent.
  std::optional<ProxyEnvironment> proxyEnvironment{};
  // Largest body ReadAll accepts.
  size_t maxBodyBytes = 64 << 20;
  // Longest line ReadLine accepts (the line end not counted).
  size_t maxLineBytes = 1 << 20;
};

namespace detail {
struct Transfer;
class ConnectionPool;
}  // namespace detail

class HttpResponse {
 public:
  ~HttpResponse();  // ends the transfer if it still runs and releases the connection
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  int StatusCode() const;
  // The value of the first header of that name (case-insensitive).
  std::optional<std::string> Header(std::string_view name) const;

  // Appends the rest of the body to `out`; a failure leaves in `out` what was read.
  [[nodiscard]] Result<void> ReadAll(std::string& out);
  // The same, but stops as soon as `enough` says so; it is asked after each arrival, with
  // the bytes just appended. The rest of the body is not read.
  [[nodiscard]] Result<void> ReadUntil(std::string& out,
                                       const std::function<bool(std::string_view)>& enough);

  // The start of a body that is shown rather than used (an error answer), and its size.
  struct Sample {
    std::string text;        // at most the `keep` bytes asked for
    std::uint64_t size = 0;  // the whole body's: its Content-Length, or the bytes counted
    bool complete = true;    // false when counting stopped at the body limit
  };
  // Reads at most `keep` bytes of the rest of the body, and past them only as far as needed
  // to learn the size (nothing more when the length was declared). A read failure or the
  // end of `ctx` gives what was seen. The transfer ends with it.
  [[nodiscard]] Sample ReadSample(size_t keep);

  // The next line without its "\n" and a "\r" before it; the last line may end
  // without a newline. Nothing at the clean end of the body. The view is valid
  // until the next call. A line longer than the limit is an error. With `crEnds`, a
  // bare "\r" ends a line too, as in an event stream.
  [[nodiscard]] Result<std::optional<std::string_view>> ReadLine(bool crEnds = false);

  // Ends the transfer now and releases the connection (also done by the destructor).
  void Close();

 private:
  friend class HttpClient;
  explicit HttpResponse(std::unique_ptr<detail::Transfer> transfer);
  std::unique_ptr<detail::Transfer> transfer_;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  // A client with another time limit that shares this one's connections and proxy rule.
  [[nodiscard]] HttpClient WithTimeout(std::chrono::milliseconds timeout) const;

  // Sends the request and waits for the response head (any status). Fails on a
  // transport error, at the time limit, or when `ctx` ends.
  [[nodiscard]] Result<std::unique_ptr<HttpResponse>> Do(const Context& ctx,
                                                         HttpRequest request) const;

  const HttpClientOptions& Options() const { return options_; }

 private:
  HttpClient(HttpClientOptions options, std::shared_ptr<detail::ConnectionPool> pool)
      : options_(std::move(options)), pool_(std::move(pool)) {}

  HttpClientOptions options_;
  std::shared_ptr<detail::ConnectionPool> pool_;
};

}  // namespace base
