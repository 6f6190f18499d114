#pragma once
// http::HttpServer: HTTP/1.1 on a loopback address, one thread per connection.
// Each connection thread reads a request (with a deadline on every read, so
// idle keep-alive connections end), runs the handler and writes the reply;
// WebSocket handlers keep the thread for the connection's life. Connections
// are tracked and capped; Stop ends them all and joins their threads.
//
//   auto server = http::HttpServer::Listen({.port = 8090}, handler);
//   if (!server) return base::Fail(server.error());  // "listen tcp 127.0.0.1:8090: bind: ..."
//   auto t = base::StartThread("http", [&] { (void)(*server)->Serve(); });
//   ...
//   (*server)->Stop();
//   if (t) t->join();
//
// Thread-safe: Stop may be called from any thread, also while Serve runs.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/http.h"

namespace http {

struct HttpServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  // The longest wait for the next bytes of a request, and for an idle
  // keep-alive connection's next request; and for a blocked write to progress.
  std::chrono::milliseconds readTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(60)};
  // Once a request starts, its whole head must arrive within this, and its body
  // must then keep up at least minBodyRate bytes a second (after the same grace),
  // so that a trickle of bytes cannot hold a connection slot.
  std::chrono::milliseconds headTimeout{std::chrono::seconds(10)};
  std::size_t minBodyRate = 16 << 10;
  // Connections beyond this are answered 503 and closed.
  std::size_t maxConnections = 256;
  std::size_t maxHeaderBytes = 1 << 20;
  // A head with more fields is answered 431, however small they are.
  std::size_t maxHeaderFields = 100;
  std::size_t maxBodyBytes = 64 << 20;
  // What request heads and bodies (until their handler returns or a WebSocket takes the
  // connection over) and WebSocket messages (until they are whole) may hold together, beyond the
  // first 64 KiB of each; one that would pass it is refused with 503, or its WebSocket closed with
  // 1013. A WebSocket message, once begun, must arrive as a body must: within headTimeout, then at
  // minBodyRate, a burst banking no more than headTimeout (else the WebSocket closes with 1008).
  std::size_t maxPendingBytes = 256 << 20;
};

class HttpServer {
 public:
  // Binds and listens; serving starts with Serve.
  [[nodiscard]] static base::Result<std::unique_ptr<HttpServer>> Listen(HttpServerOptions options,
                                                                        Handler handler);
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "127.0.0.1:8090", with the port actually bound.
  [[nodiscard]] std::string Addr() const;
  [[nodiscard]] int Port() const;

  // Accepts connections on the calling thread until Stop (then no error) or
  // until accepting fails for good (that error).
  [[nodiscard]] base::Result<void> Serve();

  // Stops accepting, ends every connection (cancelling each request's
  // context), and waits for their threads. A handler that ignores its context
  // and its socket delays this until it returns. Later calls do nothing.
  void Stop();

  // Connections open now.
  [[nodiscard]] std::size_t ConnectionCount() const;

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
