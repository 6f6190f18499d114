// The HTTP/1.1 transport over Beast's synchronous parser. Beast stays in this
// file, websocket.cpp and beast_src.cpp.
#include "http/http_server.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "http/beast_socket.h"
#include "http/memory_budget.h"
#include "http/url.h"

namespace http {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using detail::BeastRequest;
using detail::BudgetShare;
using detail::ConnState;
using detail::error_code;
using detail::ReserveCounted;
namespace net = boost::asio;
using detail::tcp;
using detail::TimedSocket;

namespace detail {

bool TimedSocket::Wait(short events, Millis timeout, std::unique_lock<std::mutex>* unlock,
                       error_code& ec) {
  if (timeout == Millis::zero()) {
    ec = beast::error::timeout;
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd p{socket_.native_handle(), events, 0};
  for (;;) {
    int ms = -1;
    if (timeout > Millis::zero()) {
      const auto left =
          std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
      ms = static_cast<int>(std::max<Millis::rep>(0, left.count()));
    }
    if (unlock) unlock->unlock();
    const int rc = ::poll(&p, 1, ms);
    const int err = errno;
    if (unlock) unlock->lock();
    // Ready, or an error condition that the next read or write reports.
    if (rc > 0) return true;
    if (rc == 0) {
      ec = beast::error::timeout;
      return false;
    }
    if (err != EINTR) {
      ec = error_code(err, boost::system::system_category());
      return false;
    }
  }
}

void TimedSocket::WriteAll(std::span<iovec> left, error_code& ec) {
  ec = {};
  std::size_t first = 0;
  const auto skipEmpty = [&] {
    while (first < left.size() && left[first].iov_len == 0) ++first;
  };
  for (skipEmpty(); first < left.size(); skipEmpty()) {
    msghdr message{};
    message.msg_iov = left.data() + first;
    message.msg_iovlen = std::min<std::size_t>(left.size() - first, IOV_MAX);
    const ssize_t sent = ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL);
    if (sent < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        ec = error_code(err, boost::system::system_category());
        return;
      }
      if (!Wait(POLLOUT, writeTimeout_, nullptr, ec)) return;
      continue;
    }
    // Past what went out: whole parts, then into the part it stopped in.
    for (auto n = static_cast<std::size_t>(sent); n > 0;) {
      iovec& part = left[first];
      const std::size_t taken = std::min(n, part.iov_len);
      part.iov_base = static_cast<char*>(part.iov_base) + taken;
      part.iov_len -= taken;
      n -= taken;
      if (part.iov_len == 0) ++first;
    }
  }
}

void TimedSocket::LingerClose() {
  if (!socket_.is_open()) return;
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  // One deadline for the whole drain: a peer that sends a byte now and then must not
  // keep the connection's slot.
  readDeadline_ = std::chrono::steady_clock::now() + Millis(500);
  bytesPerSecond_ = 0;
  char sink[4096];
  std::size_t drained = 0;
  while (drained < (256 << 10)) {
    const std::size_t n = read_some(net::buffer(sink), ec);
    if (ec || n == 0) break;
    drained += n;
  }
  readDeadline_ = std::chrono::steady_clock::time_point::max();
  Close();
}

void TimedSocket::Close() {
  if (!socket_.is_open()) return;
  if (state_) state_->Forget();
  error_code ec;
  socket_.close(ec);
}

void teardown(beast::role_type, TimedSocket& socket, error_code& ec) {
  ec = {};
  socket.Shutdown();
  socket.Close();
}

}  // namespace detail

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
  const std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return host + ":" + std::to_string(e.port());
}

void AppendStatusLine(std::string& out, int status) {
  std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (reason == "<unknown-status>") reason = "";
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason;
  out += "\r\n";
}

// Line breaks inside a field would start a new one, and clients refuse other control
// bytes: each becomes a blank (tabs may stay).
void AppendSanitized(std::string& out, std::string_view s) {
  const std::size_t from = out.size();
  out += s;
  std::replace_if(
      out.begin() + static_cast<std::ptrdiff_t>(from), out.end(),
      [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F; }, ' ');
}

// A field name is a token; a field whose name is not cannot be written and is left out.
bool IsToken(std::string_view name) {
  constexpr std::string_view kSeparators = "\"(),/:;<=>?@[\\]{}";
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && kSeparators.find(c) == std::string_view::npos;
  });
}

std::string Head(int status, const Headers& headers) {
  std::string out;
  out.reserve(256);
  AppendStatusLine(out, status);
  for (const auto& [name, value] : headers) {
    if (!IsToken(name)) continue;
    out += name;
    out += ": ";
    AppendSanitized(out, value);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

bool WriteAll(TimedSocket& sock, std::string_view a, std::string_view b = {},
              std::string_view c = {}) {
  const std::array<net::const_buffer, 3> buffers = {net::buffer(a.data(), a.size()),
                                                    net::buffer(b.data(), b.size()),
                                                    net::buffer(c.data(), c.size())};
  error_code ec;
  net::write(sock, buffers, ec);
  return !ec;
}

// A reply the transport writes itself before closing: malformed requests,
// limits, a full server.
void WriteRefusal(TimedSocket& sock, int status, std::string_view message) {
  Headers h;
  const std::string body = std::string(message) + "\n";
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Length", std::to_string(body.size()));
  h.Set("Connection", "close");
  (void)WriteAll(sock, Head(status, h), body);
}

// The ResponseWriter of one request on a connection.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(TimedSocket& sock, beast::flat_buffer& buffer, bhttp::verb method, int version,
             bool keepAlive, const detail::MessageBounds& messages)
      : sock_(sock),
        buffer_(buffer),
        messages_(messages),
        version_(version),
        head_(method == bhttp::verb::head),
        http10_(version < 11),
        keepAlive_(keepAlive) {}

  Headers& Header() override { return headers_; }

  void WriteHeader(int status) override {
    if (wroteHeader_) return;
    wroteHeader_ = true;
    status_ = status;
    sent_ = headers_;
  }

  bool Write(std::string_view data) override {
    if (hijacked_ || failed_) return false;
    WriteHeader(200);
    if (!BodyAllowed(status_) || data.empty()) return true;
    body_.append(data);
    if (streaming_ && body_.size() >= (64 << 10)) return SendBody();
    return true;
  }

  bool Flush() override {
    if (hijacked_ || failed_) return false;
    WriteHeader(200);
    if (!streaming_) {
      streaming_ = true;
      if (!SendStreamHead()) return false;
    }
    return SendBody();
  }

  std::unique_ptr<WebSocket> AcceptWebSocket(const Request& r,
                                             std::string_view subprotocol) override {
    if (wroteHeader_ || hijacked_ || failed_) return nullptr;
    hijacked_ = true;
    const auto leftover = buffer_.data();
    std::string bytes(static_cast<const char*>(leftover.data()), leftover.size());
    buffer_.consume(buffer_.size());
    // Beast's handshake reads the request as its own message type.
    BeastRequest request;
    request.method_string(r.method);
    request.target(r.target);
    request.version(version_);
    for (const auto& [name, value] : r.headers) request.insert(name, value);
    return detail::AcceptBeastWebSocket(std::move(sock_), std::move(bytes), request,
                                        std::string(subprotocol),
                                        std::string(r.headers.Get("Origin")), messages_);
  }

  [[nodiscard]] bool hijacked() const { return hijacked_; }

  // Completes the reply; whether the connection can carry another request.
  [[nodiscard]] bool Finish() {
    if (hijacked_ || failed_) return false;
    WriteHeader(200);
    if (streaming_) {
      if (!SendBody()) return false;
      if (chunked_ && !WriteAll(sock_, "0\r\n\r\n")) return false;
      return keepAlive_;
    }
    Headers h = sent_;
    h.Del("Transfer-Encoding");  // a buffered reply always goes with its length
    if (BodyAllowed(status_)) {
      if (!head_ || !h.Has("Content-Length")) h.Set("Content-Length", std::to_string(body_.size()));
    } else {
      h.Del("Content-Length");
      body_.clear();
    }
    SetConnection(h);
    return WriteAll(sock_, Head(status_, h), head_ ? std::string_view() : body_) && keepAlive_;
  }

 private:
  void SetConnection(Headers& h) {
    if (HasToken(h.Get("Connection"), "close")) keepAlive_ = false;
    if (!keepAlive_) {
      h.Set("Connection", "close");
    } else if (http10_) {
      h.Set("Connection", "keep-alive");
    }
  }

  bool SendStreamHead() {
    Headers h = sent_;
    if (!BodyAllowed(status_) || head_) {
      h.Del("Content-Length");
      keepAlive_ = keepAlive_ && !head_;
    } else if (h.Has("Content-Length")) {
      // The handler knows the length: the body goes as it is.
    } else if (!http10_) {
      chunked_ = true;
      h.Set("Transfer-Encoding", "chunked");
    } else {
      keepAlive_ = false;  // the end of the body is the end of the connection
    }
    SetConnection(h);
    if (!WriteAll(sock_, Head(status_, h))) failed_ = true;
    return !failed_;
  }

  bool SendBody() {
    if (body_.empty()) return true;
    bool ok = true;
    if (head_ || !BodyAllowed(status_)) {
      // Nothing is sent.
    } else if (chunked_) {
      char size[24];
      const int n = std::snprintf(size, sizeof size, "%zx\r\n", body_.size());
      ok = WriteAll(sock_, std::string_view(size, n), body_, "\r\n");
    } else {
      ok = WriteAll(sock_, body_);
    }
    body_.clear();
    if (!ok) failed_ = true;
    return ok;
  }

  TimedSocket& sock_;
  beast::flat_buffer& buffer_;
  const detail::MessageBounds& messages_;
  const int version_;
  const bool head_;
  const bool http10_;
  bool keepAlive_;
  Headers headers_;
  Headers sent_;
  int status_ = 200;
  bool wroteHeader_ = false;
  bool streaming_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  bool failed_ = false;
  std::string body_;
};

// Reads a request straight into an http::Request: Beast's parser checks the syntax,
// the framing and the limits, and the fields go into our headers without a store of
// Beast's own in between.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  // The body's memory is counted in `share` as it grows, up to `maxBody` bytes.
  RequestParser(Request& req, BudgetShare& share, std::size_t maxBody)
      : req_(req), share_(share), expected_(maxBody) {
    body_limit(maxBody);
  }

  [[nodiscard]] bhttp::verb method() const { return method_; }
  [[nodiscard]] int version() const { return version_; }
  // Whether reading stopped because the server's budget for bodies was spent.
  [[nodiscard]] bool overBudget() const { return overBudget_; }

 private:
  // The longest name or value Beast's own field store takes; a longer one is refused.
  static constexpr std::size_t kMaxFieldPart = 65533;

  void on_request_impl(bhttp::verb method, beast::string_view methodText, beast::string_view target,
                       int version, error_code&) override {
    method_ = method;
    version_ = version;
    req_.method.assign(methodText.data(), methodText.size());
    req_.target.assign(target.data(), target.size());
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     error_code& ec) override {
    if (name.size() > kMaxFieldPart || value.size() > kMaxFieldPart) {
      ec = bhttp::error::header_limit;
      return;
    }
    req_.headers.Add(std::string_view(name.data(), name.size()),
                     std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length) expected_ = static_cast<std::size_t>(*length);  // within the body limit
  }
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    return Append(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return Append(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  // The body grows with what arrived, not with what was announced: a client that
  // announces 64 MiB and sends a trickle holds a trickle's memory.
  std::size_t Append(beast::string_view part, error_code& ec) {
    std::string& body = req_.body;
    const std::size_t want = body.size() + part.size();
    if (want > body.capacity()) {
      const std::size_t doubled = std::max(2 * body.capacity(), std::size_t{64} << 10);
      const std::size_t grown = std::max(want, std::min(doubled, expected_));
      if (!ReserveCounted(body, grown, share_)) {
        overBudget_ = true;
        ec = bhttp::error::buffer_overflow;
        return 0;
      }
    }
    body.append(part.data(), part.size());
    return part.size();
  }

  Request& req_;
  BudgetShare& share_;
  std::size_t expected_;  // the announced length, else the limit
  bool overBudget_ = false;
  bhttp::verb method_ = bhttp::verb::unknown;
  int version_ = 11;
};

// Cancels a request's context when its client hangs up while the handler runs,
// so that a handler waiting on something slow (a model service) can give up.
// One thread per server; each connection's socket is registered once, through a
// duplicate of its descriptor, so a handler that closes or hands on its socket
// cannot make the watcher act on a reused descriptor number, and a request costs
// no system call here. Thread-safe.
class HangupWatcher {
 public:
  HangupWatcher() : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC)) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (epoll_ && wake_ && ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wake_.Get(), &ev) == 0)
      thread_ = std::thread([this] { Run(); });
  }
  ~HangupWatcher() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(wake_.Get(), &one, sizeof one);
      thread_.join();
    }
  }
  HangupWatcher(const HangupWatcher&) = delete;
  HangupWatcher& operator=(const HangupWatcher&) = delete;

  // Starts watching a connection's socket `fd`; 0 when it cannot be watched.
  std::uint64_t Add(int fd) {
    if (!thread_.joinable()) return 0;
    base::UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!dup) return 0;
    std::lock_guard lock(mu_);
    const std::uint64_t id = ++nextId_;
    epoll_event ev{};
    // Edge-triggered: a hang-up is reported once; the next request's bytes not at all.
    ev.events = EPOLLRDHUP | EPOLLET;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, dup.Get(), &ev) != 0) return 0;
    entries_.emplace(id, Entry{.fd = std::move(dup), .ctx = std::nullopt, .hungUp = false});
    return id;
  }

  // A hang-up cancels `ctx` until Disarm; one that came before cancels it at once.
  void Arm(std::uint64_t id, const base::Context& ctx) {
    if (id == 0) return;
    std::unique_lock lock(mu_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) return;
    it->second.ctx = ctx;
    if (!it->second.hungUp) return;
    lock.unlock();
    ctx.Cancel();
  }

  void Disarm(std::uint64_t id) {
    if (id == 0) return;
    std::lock_guard lock(mu_);
    const auto it = entries_.find(id);
    if (it != entries_.end()) it->second.ctx.reset();
  }

  void Remove(std::uint64_t id) {
    if (id == 0) return;
    std::lock_guard lock(mu_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) return;
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, it->second.fd.Get(), nullptr);
    entries_.erase(it);
  }

 private:
  struct Entry {
    base::UniqueFd fd;
    std::optional<base::Context> ctx;  // the running request's, if one runs
    bool hungUp = false;
  };

  void Run() {
    std::array<epoll_event, 32> events{};
    for (;;) {
      const int n = ::epoll_wait(epoll_.Get(), events.data(), static_cast<int>(events.size()), -1);
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) {
        const std::uint64_t id = events[static_cast<std::size_t>(i)].data.u64;
        if (id == 0) return;
        std::optional<base::Context> ctx;
        {
          std::lock_guard lock(mu_);
          const auto it = entries_.find(id);
          if (it == entries_.end()) continue;
          it->second.hungUp = true;
          ctx = it->second.ctx;
        }
        if (ctx) ctx->Cancel();
      }
    }
  }

  const base::UniqueFd epoll_;
  const base::UniqueFd wake_;
  std::mutex mu_;
  std::uint64_t nextId_ = 0;
  std::map<std::uint64_t, Entry> entries_;
  std::thread thread_;
};

}  // namespace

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
      TimedSocket sock(std::move(socket), state);
      sock.SetWriteTimeout(Millis::zero());
      WriteRefusal(sock, 503, "too many connections");
      sock.Shutdown();
      return;
    }
    const std::uint64_t id = nextId++;
    Conn& c = conns[id];
    c.state = state;
    c.thread = std::thread([this, id, state, s = std::move(socket)]() mutable {
      RunConnection(TimedSocket(std::move(s), state));
      std::lock_guard l(mu);
      finished.push_back(id);
    });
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
    // Held until the handler is done with the body; it goes after the request.
    BudgetShare share(budget);
    Request req;
    req.headers.Reserve(24);  // a usual request's fields without regrowth
    RequestParser parser(req, share, options.maxBodyBytes);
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

    ConnWriter w(sock, buffer, parser.method(), parser.version(),
                 parser.keep_alive() && !context.Done(), messages);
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
    if (!w.Finish()) {
      sock.LingerClose();
      return;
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
