// The HTTP/1.1 server: accepting, the connections it tracks, and the loop that reads
// each request and hands it to the handler.
#include "http/http_server.h"

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "http/beast_websocket.h"
#include "http/conn_writer.h"
#include "http/hangup_watcher.h"
#include "http/memory_budget.h"
#include "http/request_parser.h"
#include "http/timed_socket.h"
#include "http/url.h"

namespace http {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using detail::BudgetShare;
using detail::ConnState;
using detail::ConnWriter;
using detail::error_code;
using detail::HangupWatcher;
using detail::RequestParser;
using detail::tcp;
using detail::TimedSocket;
using detail::WriteAll;
using detail::WriteRefusal;
namespace net = boost::asio;

namespace {

using Millis = std::chrono::milliseconds;

// What a connection's buffer holds from the start: a request head with a small body.
constexpr std::size_t kFirstReadBytes = 8 << 10;

// An error text as Go's net package words it: "bind: address already in use".
std::string SysText(const error_code& ec) {
  std::string text =
      ec.category() == boost::system::system_category() ? std::strerror(ec.value()) : ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string FormatEndpoint(const tcp::endpoint& e) {
  const auto addr = e.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), e.port());
  return fmt::format("{}:{}", addr.to_string(), e.port());
}

}  // namespace

// What an HttpServer is made of: the listener, the handler and the connections with their
// threads. Owned by the HttpServer; `mu` guards the connection table and the flags.
struct HttpServer::Impl {
  HttpServerOptions options;
  Handler handler;
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::string addr;
  int port = 0;
  base::UniqueFd stopFd;
  base::Context context = base::Context::Background().WithCancel();
  HangupWatcher hangups;
  std::shared_ptr<detail::MemoryBudget> budget;
  detail::MessageBounds messages;

  struct Conn {
    std::thread thread;
    std::shared_ptr<ConnState> state;
  };
  mutable std::mutex mu;
  std::condition_variable serveEnded;
  bool stopped = false;
  bool serving = false;
  std::uint64_t nextId = 0;
  std::map<std::uint64_t, Conn> conns;
  std::vector<std::uint64_t> finished;

  // Joins the threads of connections that have ended. Called with `lock` held.
  void Reap(std::unique_lock<std::mutex>& lock) {
    std::vector<std::thread> done;
    for (auto id : finished) {
      auto it = conns.find(id);
      if (it == conns.end()) continue;
      done.push_back(std::move(it->second.thread));
      conns.erase(it);
    }
    finished.clear();
    lock.unlock();
    for (auto& t : done) t.join();
    lock.lock();
  }

  void Start(tcp::socket socket) {
    std::unique_lock lock(mu);
    Reap(lock);
    if (stopped) return;
    auto state = std::make_shared<ConnState>(socket.native_handle());
    if (conns.size() >= options.maxConnections) {
      lock.unlock();
      Refuse(std::move(socket), state, "too many connections");
      return;
    }
    const std::uint64_t id = nextId++;
    // The socket stays here until the thread has it, so that a thread that cannot start
    // leaves it to be answered.
    auto held = std::make_shared<tcp::socket>(std::move(socket));
    auto thread = base::StartThread("http connection", [this, id, state, held] {
      // The connection leaves the table however its body ends.
      struct Done {
        Impl& s;
        std::uint64_t id;
        ~Done() {
          std::lock_guard l(s.mu);
          s.finished.push_back(id);
        }
      } done{*this, id};
      RunConnection(TimedSocket(std::move(*held), state));
    });
    if (thread) {
      Conn& c = conns[id];
      c.state = state;
      c.thread = *std::move(thread);
      return;
    }
    lock.unlock();
    base::Logf("http: connection refused with 503: {}", thread.error().Text());
    Refuse(std::move(*held), state, "server busy: cannot start a thread for the connection");
  }

  // Answers a connection that cannot be served with 503 without waiting for its reader.
  static void Refuse(tcp::socket socket, const std::shared_ptr<ConnState>& state,
                     std::string_view message) {
    TimedSocket sock(std::move(socket), state);
    sock.SetWriteTimeout(Millis::zero());
    WriteRefusal(sock, 503, message);
    sock.Shutdown();
  }

  void RunConnection(TimedSocket sock);
  void ServeRequests(TimedSocket& sock, const std::string& remote, const std::string& local);
};

void HttpServer::Impl::RunConnection(TimedSocket sock) {
  error_code ec;
  const auto remote = sock.socket().remote_endpoint(ec);
  const auto local = sock.socket().local_endpoint(ec);
  if (ec) return;
  sock.SetReadTimeout(options.readTimeout);
  sock.SetWriteTimeout(options.writeTimeout);
  ServeRequests(sock, FormatEndpoint(remote), FormatEndpoint(local));
}

void HttpServer::Impl::ServeRequests(TimedSocket& sock, const std::string& remote,
                                     const std::string& local) {
  using Clock = std::chrono::steady_clock;
  beast::flat_buffer buffer;
  // Room for a usual request in one read: the parser reads no more than the free space.
  buffer.reserve(kFirstReadBytes);
  const std::uint64_t watch = hangups.Add(sock.socket().native_handle());
  struct Unwatch {
    HangupWatcher& hangups;
    std::uint64_t id;
    ~Unwatch() { hangups.Remove(id); }
  } unwatch{hangups, watch};
  for (;;) {
    // Held until the handler is done with the head and the body; they go after the request.
    BudgetShare headShare(budget);
    BudgetShare share(budget);
    Request req;
    req.headers.Reserve(24);  // a usual request's fields without regrowth
    RequestParser parser(req, share, options.maxBodyBytes, headShare,
                         {.maxFields = options.maxHeaderFields, .buffer = &buffer});
    parser.header_limit(static_cast<std::uint32_t>(options.maxHeaderBytes));
    // An idle connection waits for its next request with the read timeout.
    if (buffer.size() == 0 && !sock.WaitReadable()) return;
    sock.SetReadDeadline(Clock::now() + options.headTimeout);
    error_code ec;
    // Beast throws where a single field outgrows what it can store.
    bool fieldTooLarge = false;
    bool twoHosts = false;
    try {
      bhttp::read_header(sock, buffer, parser, ec);
      // Which Host counts must not be left to whoever reads the fields next.
      twoHosts = !ec && req.headers.Values("Host").size() > 1;
      if (!ec && !twoHosts && !parser.is_done()) {
        if (parser.version() >= 11 && base::EqualFold(req.headers.Get("Expect"), "100-continue") &&
            !WriteAll(sock, "HTTP/1.1 100 Continue\r\n\r\n")) {
          return;
        }
        sock.SetReadDeadline(Clock::now() + options.headTimeout, options.minBodyRate);
        bhttp::read(sock, buffer, parser, ec);
      }
    } catch (const std::length_error&) {
      fieldTooLarge = true;
    } catch (const std::exception&) {
      ec = bhttp::error::bad_value;
    }
    sock.SetReadDeadline(Clock::time_point::max());
    if (fieldTooLarge) {
      WriteRefusal(sock, 431, "Request Header Fields Too Large");
      sock.LingerClose();
      return;
    }
    if (parser.overBudget()) {
      WriteRefusal(sock, 503, "server busy: too many request bodies in progress");
      sock.LingerClose();
      return;
    }
    // A peer that left, went quiet or broke the connection gets no reply.
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
        ec == bhttp::error::partial_message || ec == net::error::eof ||
        (ec && ec.category() == boost::system::system_category())) {
      return;
    }
    if (ec == bhttp::error::header_limit) {
      WriteRefusal(sock, 431, "Request Header Fields Too Large");
      sock.LingerClose();
      return;
    }
    if (ec == bhttp::error::body_limit) {
      WriteRefusal(sock, 413, "request body too large");
      sock.LingerClose();
      return;
    }
    if (ec) {
      WriteRefusal(sock, 400, "Bad Request");
      sock.LingerClose();
      return;
    }
    if (twoHosts) {
      WriteRefusal(sock, 400, "Bad Request: too many Host headers");
      sock.LingerClose();
      return;
    }

    auto target = ParseTarget(req.target);
    if (!target && req.target == "*" && parser.method() == bhttp::verb::options)
      target = Target{"*", "", ""};
    if (!target) {
      WriteRefusal(sock, 400, "Bad Request: malformed request target");
      sock.LingerClose();
      return;
    }
    req.path = std::move(target->path);
    req.rawQuery = std::move(target->rawQuery);
    req.host = target->authority.empty() ? std::string(req.headers.Get("Host")) : target->authority;
    req.proto = parser.version() >= 11 ? "HTTP/1.1" : "HTTP/1.0";
    req.remoteAddr = remote;
    req.localAddr = local;
    req.context = context.WithCancel();

    // A WebSocket keeps nothing of the head it came with: its handler may live for hours.
    const auto dropHead = [&] {
      req.headers = Headers();
      for (std::string* s : {&req.method, &req.target, &req.path, &req.rawQuery, &req.host})
        std::string().swap(*s);
      std::string().swap(req.body);
      share.Release();
      headShare.Release();
    };
    ConnWriter w(sock, buffer, parser.method(), parser.version(),
                 parser.keep_alive() && !context.Done(), messages, dropHead);
    hangups.Arm(watch, req.context);
    try {
      handler(req, w);
    } catch (const std::exception& e) {
      hangups.Disarm(watch);
      base::Logf("http: panic serving {}: {}", remote, e.what());
      return;
    } catch (...) {
      hangups.Disarm(watch);
      base::Logf("http: panic serving {}: unknown exception", remote);
      return;
    }
    hangups.Disarm(watch);
    if (w.hijacked()) return;
    // The body goes back to the budget before the reply's last bytes leave: a client that
    // sends its next large body as soon as it has the reply must find its room free.
    std::string().swap(req.body);
    share.Release();
    if (!w.Finish()) {
      sock.LingerClose();
      return;
    }
    // A large head's buffer is not kept for the requests after it.
    if (buffer.capacity() > 2 * kFirstReadBytes) {
      buffer.shrink_to_fit();
      buffer.reserve(kFirstReadBytes);
    }
  }
}

base::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(HttpServerOptions options,
                                                             Handler handler) {
  auto impl = std::make_unique<Impl>();
  const std::string where = "listen tcp " + options.host + ":" + std::to_string(options.port);
  // Beyond 16 bits a port would wrap around to another one.
  if (options.port < 0 || options.port > 65535)
    return base::Fail(
        base::Error("listen tcp: address " + std::to_string(options.port) + ": invalid port"));
  error_code ec;
  const auto address = net::ip::make_address(options.host, ec);
  if (ec) return base::Fail(base::Error(where + ": invalid address"));
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(options.port));
  impl->acceptor.open(endpoint.protocol(), ec);
  if (ec) return base::Fail(base::Error(where + ": socket: " + SysText(ec)));
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  impl->acceptor.bind(endpoint, ec);
  if (ec) return base::Fail(base::Error(where + ": bind: " + SysText(ec)));
  impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(base::Error(where + ": listen: " + SysText(ec)));
  impl->acceptor.non_blocking(true, ec);
  impl->stopFd.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->stopFd) return base::Fail(base::Error(where + ": eventfd: " + std::strerror(errno)));
  const auto bound = impl->acceptor.local_endpoint(ec);
  impl->port = bound.port();
  impl->addr = FormatEndpoint(bound);
  impl->budget = std::make_shared<detail::MemoryBudget>(options.maxPendingBytes);
  impl->messages = {impl->budget, options.headTimeout, options.minBodyRate};
  impl->options = std::move(options);
  impl->handler = std::move(handler);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  Stop();
  std::unique_lock lock(impl_->mu);
  impl_->serveEnded.wait(lock, [&] { return !impl_->serving; });
}

std::string HttpServer::Addr() const { return impl_->addr; }
int HttpServer::Port() const { return impl_->port; }

std::size_t HttpServer::ConnectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size() - std::min(impl_->conns.size(), impl_->finished.size());
}

base::Result<void> HttpServer::Serve() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopped || s.serving) return base::Ok();
    s.serving = true;
  }
  base::Result<void> result = base::Ok();
  std::array<pollfd, 2> fds = {pollfd{s.acceptor.native_handle(), POLLIN, 0},
                               pollfd{s.stopFd.Get(), POLLIN, 0}};
  Millis backoff{0};
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
      result = base::Fail(base::Errorf("accept tcp {}: poll: {}", s.addr, std::strerror(errno)));
      break;
    }
    if (fds[1].revents) break;
    if (!fds[0].revents) continue;
    error_code ec;
    tcp::socket socket = s.acceptor.accept(ec);
    if (ec == net::error::would_block || ec == net::error::try_again ||
        ec == net::error::connection_aborted || ec == net::error::interrupted) {
      continue;
    }
    if (ec) {
      const int v = ec.value();
      const std::string text = "accept tcp " + s.addr + ": " + SysText(ec);
      if (v != EMFILE && v != ENFILE && v != ENOBUFS && v != ENOMEM) {
        result = base::Fail(base::Error(text));
        break;
      }
      // Out of descriptors or memory: the connections that hold them end in time, so
      // wait, longer each time up to a second, and go on; Stop ends the wait.
      backoff = std::min(backoff == Millis::zero() ? Millis(5) : 2 * backoff, Millis(1000));
      base::Logf("http: Accept error: {}; retrying in {}", text, base::FormatDuration(backoff));
      pollfd stop{s.stopFd.Get(), POLLIN, 0};
      (void)::poll(&stop, 1, static_cast<int>(backoff.count()));
      continue;
    }
    backoff = Millis::zero();
    s.Start(std::move(socket));
  }
  std::lock_guard lock(s.mu);
  s.serving = false;
  error_code ec;
  s.acceptor.close(ec);
  s.serveEnded.notify_all();
  return result;
}

void HttpServer::Stop() {
  Impl& s = *impl_;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s.mu);
    if (s.stopped) return;
    s.stopped = true;
    const std::uint64_t one = 1;
    (void)!::write(s.stopFd.Get(), &one, sizeof one);
    s.context.Cancel();
    if (!s.serving) {
      error_code ec;
      s.acceptor.close(ec);
    }
    for (auto& [id, c] : s.conns) {
      c.state->Shutdown();
      threads.push_back(std::move(c.thread));
    }
    s.conns.clear();
    s.finished.clear();
  }
  for (auto& t : threads) t.join();
}

}  // namespace http
