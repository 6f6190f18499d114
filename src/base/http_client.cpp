#include "base/http_client.h"

#include <curl/curl.h>
#include <fmt/core.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/text.h"
#include "base/unique_fd.h"

namespace base {
namespace {

constexpr long kConnectTimeoutMs = 30'000;
constexpr size_t kIdleHandlesKept = 8;
constexpr int kPollMs = 1000;  // an upper bound only: cancellation wakes the poll at once

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "POST" -> "Post", as the system's error texts name the method.
std::string MethodWord(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    auto c = static_cast<unsigned char>(method[i]);
    out += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

struct UrlHandle {
  CURLU* u = curl_url();
  ~UrlHandle() { curl_url_cleanup(u); }
  std::string Get(CURLUPart part, unsigned flags = 0) const {
    char* s = nullptr;
    if (curl_url_get(u, part, &s, flags) != CURLUE_OK || !s) return {};
    std::string out(s);
    curl_free(s);
    return out;
  }
};

}  // namespace

std::string RedactURL(std::string_view url) {
  url = url.substr(0, std::min(url.find('?'), url.find('#')));
  std::string out(url);
  size_t start = out.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = std::min(out.find('/', start), out.size());
  size_t at = out.rfind('@', end);
  if (at != std::string::npos && at >= start) {
    // A bare user name before "@" is a token: it goes whole.
    size_t colon = out.find(':', start);
    if (colon != std::string::npos && colon < at) {
      out.replace(colon + 1, at - colon - 1, "xxxxx");
    } else {
      out.replace(start, at - start, "xxxxx");
    }
  }
  return out;
}

Result<HttpRequest> HttpRequest::New(std::string method, std::string url, std::string body) {
  GlobalInit();
  UrlHandle parsed;
  CURLUcode rc = curl_url_set(parsed.u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK)
    return Fail(Errorf("parse \"{}\": {}", RedactURL(url), curl_url_strerror(rc)));
  if (method.empty()) method = "GET";
  HttpRequest r;
  r.method_ = std::move(method);
  r.url_ = std::move(url);
  r.body_ = std::move(body);
  r.scheme_ = parsed.Get(CURLUPART_SCHEME);
  r.host_ = parsed.Get(CURLUPART_HOST);
  std::string port = parsed.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  r.port_ = port.empty() ? 0 : std::atoi(port.c_str());
  return r;
}

void HttpRequest::SetHeader(std::string_view name, std::string_view value) {
  for (auto& h : headers_) {
    if (EqualFold(h.name, name)) {
      h.value = value;
      return;
    }
  }
  headers_.push_back({std::string(name), std::string(value)});
}

namespace detail {

// One libcurl multi handle with its easy handle. The multi handle keeps the
// connection cache, so a pair taken again from the pool reuses its connections.
// The easy handle keeps its options between requests: a request sets only what
// differs from the last one, and a request of another kind starts from a reset.
// Transfers run through libcurl's socket interface: libcurl names the sockets it
// waits for and its timer, the transfer polls them and tells it which one is ready,
// so that libcurl reads a ready socket without polling it again first.
struct Handles {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  // What the easy handle is set up for; empty before the first request and after a reset.
  std::string kind;
  std::string url;
  std::string proxy;
  long timeoutMs = -1;
  // What libcurl waits for: its sockets with CURL_POLL_* and its timer (-1: none).
  std::vector<std::pair<curl_socket_t, int>> sockets;
  long timerMs = -1;
  // Written to when the request's context ends, so that the poll returns at once.
  UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::vector<pollfd> fds;  // Step's, kept for its capacity

  Handles() {
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Handles::OnSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Handles::OnTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }
  ~Handles() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;

  static int OnSocket(CURL*, curl_socket_t s, int what, void* self, void*) {
    auto& list = static_cast<Handles*>(self)->sockets;
    const auto it =
        std::find_if(list.begin(), list.end(), [s](const auto& e) { return e.first == s; });
    if (what == CURL_POLL_REMOVE) {
      if (it != list.end()) list.erase(it);
    } else if (it != list.end()) {
      it->second = what;
    } else {
      list.emplace_back(s, what);
    }
    return 0;
  }

  static int OnTimer(CURLM*, long ms, void* self) {
    static_cast<Handles*>(self)->timerMs = ms;
    return 0;
  }

  // Waits for a socket, the timer (at most `maxMs`) or the wake-up, and lets libcurl act.
  void Step(int maxMs) {
    fds.clear();
    if (wake) fds.push_back({wake.Get(), POLLIN, 0});
    const std::size_t first = fds.size();
    for (const auto& [s, what] : sockets) {
      short events = 0;
      if (what & CURL_POLL_IN) events |= POLLIN;
      if (what & CURL_POLL_OUT) events |= POLLOUT;
      fds.push_back({s, events, 0});
    }
    const std::size_t n = fds.size();
    const int ms = timerMs < 0 ? maxMs : static_cast<int>(std::min<long>(timerMs, maxMs));
    const int ready = ms == 0 ? 0 : ::poll(fds.data(), n, ms);
    int running = 0;
    if (ready <= 0) {
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
      return;
    }
    if (first > 0 && fds[0].revents) {
      std::uint64_t count = 0;
      (void)!::read(wake.Get(), &count, sizeof count);
    }
    for (std::size_t i = first; i < n; ++i) {
      const short r = fds[i].revents;
      if (!r) continue;
      if (r & POLLNVAL) {  // closed without word from libcurl: nothing to wait for
        (void)OnSocket(nullptr, fds[i].fd, CURL_POLL_REMOVE, this, nullptr);
        continue;
      }
      int bits = 0;
      if (r & (POLLIN | POLLHUP)) bits |= CURL_CSELECT_IN;
      if (r & POLLOUT) bits |= CURL_CSELECT_OUT;
      if (r & POLLERR) bits |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi, fds[i].fd, bits, &running);
    }
  }
};

class ConnectionPool {
 public:
  std::unique_ptr<Handles> Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    return std::make_unique<Handles>();
  }

  void Give(std::unique_ptr<Handles> h) {
    // Drops the pointers into the finished transfer; the body's is set anew by each
    // request that sends one.
    curl_easy_setopt(h->easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h->easy, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h->easy, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(h->easy, CURLOPT_HTTPHEADER, nullptr);
    std::lock_guard lock(mu_);
    if (idle_.size() < kIdleHandlesKept) idle_.push_back(std::move(h));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Handles>> idle_;
};

// The state of one request, from sending until its handles go back to the pool.
struct Transfer {
  std::shared_ptr<ConnectionPool> pool;
  std::unique_ptr<Handles> handles;
  Context ctx;
  std::shared_ptr<void> wake;  // ctx's OnDone registration, which wakes the poll
  std::string method;
  std::string url;
  std::string requestBody;
  curl_slist* headerList = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  size_t maxBody = 0;
  size_t maxLine = 0;
  // Most body bytes `buf` may hold unread; more ends the transfer. Checked as bytes
  // arrive, so that nothing libcurl decodes (a compressed transfer coding) grows past it.
  size_t maxPending = 0;
  bool overflow = false;

  int status = 0;
  std::vector<HttpHeader> headers;
  bool headDone = false;
  bool finished = false;
  CURLcode result = CURLE_OK;

  std::string buf;  // received body bytes not yet handed out, from `pos`
  size_t pos = 0;
  size_t scan = 0;      // where the search for the next line end resumes
  bool skipLF = false;  // a line just ended at a "\r" that may be the first half of "\r\n"

  ~Transfer() {
    Release();
    curl_slist_free_all(headerList);
  }

  // Detaches the easy handle (which closes an unfinished transfer's connection)
  // and returns the handles to the pool.
  void Release() {
    if (!handles) return;
    wake.reset();
    curl_multi_remove_handle(handles->multi, handles->easy);
    pool->Give(std::move(handles));
  }

  void Abort() {
    if (!finished) {
      finished = true;
      result = CURLE_ABORTED_BY_CALLBACK;
    }
    Release();
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->headDone = true;
    const size_t pending = t->buf.size() - t->pos;
    const size_t room = t->maxPending > pending ? t->maxPending - pending : 0;
    t->buf.append(data, std::min(room, size * n));
    if (size * n > room) {
      t->overflow = true;
      return 0;  // libcurl stops the transfer, and its decoding, here
    }
    return size * n;
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      size_t sp = line.find(' ');
      t->status =
          sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      t->headers.clear();
      t->headers.reserve(16);  // a usual head without regrowth
    } else if (Trim(line).empty()) {
      if (t->status >= 200 || t->status == 101)
        t->headDone = true;  // 1xx heads precede the real one
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      t->headers.push_back(
          {std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1)))});
    }
    return size * n;
  }

  void CheckDone() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(handles->multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        finished = true;
        result = msg->data.result;
      }
    }
    if (finished) {
      if (!headDone) {
        long code = 0;
        curl_easy_getinfo(handles->easy, CURLINFO_RESPONSE_CODE, &code);
        if (status == 0) status = static_cast<int>(code);
        headDone = result == CURLE_OK;
      }
      Release();  // everything is in `buf`: the connection can serve others at once
    }
  }

  // Runs the transfer until `ready()` holds or it ends; fails when ctx ends first.
  template <typename Ready>
  Result<void> Drive(Ready ready) {
    while (!ready() && !finished) {
      if (auto err = ctx.Err()) {
        Abort();
        return Fail(*err);
      }
      handles->Step(kPollMs);
      CheckDone();
    }
    return Ok();
  }

  // The error of a transfer that ended with a libcurl failure.
  Error TransportError() const {
    if (overflow) return Errorf("response body larger than {} bytes", maxBody);
    std::string text = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(result);
    ErrorKind kind =
        result == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kDeadlineExceeded : ErrorKind::kOther;
    return Error(std::move(text), kind);
  }

  std::string Prefix() const {
    return fmt::format("{} \"{}\": ", MethodWord(method), RedactURL(url));
  }
};

}  // namespace detail

HttpResponse::HttpResponse(std::unique_ptr<detail::Transfer> transfer)
    : transfer_(std::move(transfer)) {}

HttpResponse::~HttpResponse() = default;

int HttpResponse::StatusCode() const { return transfer_->status; }

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& h : transfer_->headers)
    if (EqualFold(h.name, name)) return h.value;
  return std::nullopt;
}

void HttpResponse::Close() { transfer_->Abort(); }

Result<void> HttpResponse::ReadAll(std::string& out) {
  return ReadUntil(out, [](std::string_view) { return false; });
}

Result<void> HttpResponse::ReadUntil(std::string& out,
                                     const std::function<bool(std::string_view)>& enough) {
  auto& t = *transfer_;
  const size_t start = out.size();
  for (;;) {
    const size_t before = out.size();
    out.append(t.buf, t.pos);
    t.buf.clear();
    t.pos = t.scan = 0;
    if (out.size() - start > t.maxBody) {
      t.Abort();
      return Fail(Errorf("response body larger than {} bytes", t.maxBody));
    }
    if (out.size() > before && enough(std::string_view(out).substr(before))) {
      t.Abort();  // the rest is not read
      return Ok();
    }
    if (t.finished) {
      if (t.result != CURLE_OK) return Fail(t.TransportError());
      return Ok();
    }
    t.maxPending = t.maxBody + 1 - (out.size() - start);
    PELKO_RETURN_IF_ERROR(t.Drive([&] { return !t.buf.empty(); }));
  }
}

HttpResponse::Sample HttpResponse::ReadSample(size_t keep) {
  auto& t = *transfer_;
  Sample s;
  std::uint64_t declared = 0;
  bool known = false;
  if (const auto length = Header("Content-Length"); length && !length->empty()) {
    const char* end = length->data() + length->size();
    const auto [ptr, ec] = std::from_chars(length->data(), end, declared);
    known = ec == std::errc() && ptr == end;
  }
  for (;;) {
    const size_t have = t.buf.size() - t.pos;
    const size_t take = std::min(have, keep - std::min(keep, s.text.size()));
    s.text.append(t.buf, t.pos, take);
    s.size += have;
    t.buf.clear();
    t.pos = t.scan = 0;
    if (t.finished) break;
    if (s.text.size() >= keep && (known || s.size > t.maxBody)) {
      // Enough seen: the declared length, or the count so far, says how much there was.
      s.complete = known;
      if (known) s.size = std::max<std::uint64_t>(declared, s.size);
      break;
    }
    t.maxPending = t.maxBody + 1;
    if (!t.Drive([&] { return !t.buf.empty(); })) break;
  }
  t.Abort();
  return s;
}

Result<std::optional<std::string_view>> HttpResponse::ReadLine(bool crEnds) {
  auto& t = *transfer_;
  auto tooLong = [&] {
    t.Abort();
    return Fail(Errorf("line longer than {} bytes", t.maxLine));
  };
  for (;;) {
    if (t.skipLF && t.pos < t.buf.size()) {
      if (t.buf[t.pos] == '\n') t.scan = ++t.pos;
      t.skipLF = false;
    }
    size_t nl = crEnds ? t.buf.find_first_of("\r\n", t.scan) : t.buf.find('\n', t.scan);
    if (nl != std::string::npos) {
      std::string_view line(t.buf.data() + t.pos, nl - t.pos);
      t.pos = t.scan = nl + 1;
      if (t.buf[nl] == '\r') {
        // "\r\n" is one line end; its "\n" may not have arrived yet.
        if (t.pos < t.buf.size()) {
          if (t.buf[t.pos] == '\n') t.scan = ++t.pos;
        } else {
          t.skipLF = true;
        }
      } else if (line.ends_with('\r')) {
        line.remove_suffix(1);
      }
      if (line.size() > t.maxLine) return tooLong();
      return line;
    }
    t.scan = t.buf.size();
    if (t.buf.size() - t.pos > t.maxLine + 1) return tooLong();  // +1: room for a "\r"
    if (t.finished) {
      if (t.result != CURLE_OK) return Fail(t.TransportError());
      if (t.pos == t.buf.size()) return std::optional<std::string_view>();
      std::string_view last(t.buf.data() + t.pos, t.buf.size() - t.pos);
      t.pos = t.scan = t.buf.size();
      if (last.ends_with('\r')) last.remove_suffix(1);
      if (last.size() > t.maxLine) return tooLong();
      return last;
    }
    if (t.pos > 0) {
      t.buf.erase(0, t.pos);
      t.scan -= t.pos;
      t.pos = 0;
    }
    if (t.buf.capacity() < 64 * 1024) t.buf.reserve(64 * 1024);
    t.maxPending = std::max(t.maxBody, t.maxLine + 2);
    size_t have = t.buf.size();
    PELKO_RETURN_IF_ERROR(t.Drive([&] { return t.buf.size() > have; }));
  }
}

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), pool_(std::make_shared<detail::ConnectionPool>()) {
  GlobalInit();
  if (!options_.proxyEnvironment) options_.proxyEnvironment = ProxyEnvironment::FromEnvironment();
}

HttpClient HttpClient::WithTimeout(std::chrono::milliseconds timeout) const {
  HttpClientOptions o = options_;
  o.timeout = timeout;
  return HttpClient(std::move(o), pool_);
}

Result<std::unique_ptr<HttpResponse>> HttpClient::Do(const Context& ctx,
                                                     HttpRequest request) const {
  auto t = std::make_unique<detail::Transfer>();
  t->pool = pool_;
  t->ctx = ctx;
  t->method = request.method_;
  t->url = request.url_;
  t->requestBody = std::move(request.body_);
  t->maxBody = options_.maxBodyBytes;
  t->maxLine = options_.maxLineBytes;
  t->maxPending = options_.maxBodyBytes + 1;

  std::string scheme = request.scheme_;
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https")
    return Fail(Errorf("{}unsupported protocol scheme \"{}\"", t->Prefix(), request.scheme_));
  if (auto err = ctx.Err()) return Fail(Wrap(t->Prefix(), *err));

  std::string proxy =
      options_.direct ? std::string()
                      : options_.proxyEnvironment->ProxyFor(scheme, request.host_, request.port_);
  for (const auto& h : request.headers_) {
    // A line break would end the header and start another one of the value's choosing.
    if ((h.name + h.value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return Fail(Errorf("{}header {} holds a line break or NUL", t->Prefix(), Quote(h.name)));
  }
  for (const auto& h : request.headers_)
    t->headerList = curl_slist_append(t->headerList, (h.name + ": " + h.value).c_str());
  t->headerList = curl_slist_append(t->headerList, "Expect:");  // no 100-continue round trip

  t->handles = pool_->Take();
  detail::Handles& h = *t->handles;
  CURL* e = h.easy;
  const std::string& m = request.method_;
  const bool sendsBody = m == "POST" || !t->requestBody.empty();
  // The method options of one kind of request leave state that another kind must not see.
  std::string kind = m;
  if (sendsBody) kind += " with body";
  if (kind != h.kind) {
    curl_easy_reset(e);
    h.kind = std::move(kind);
    h.url.clear();
    h.proxy.clear();
    h.timeoutMs = -1;
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_PROXY, "");    // "" is a direct connection
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");  // the decision here is final
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &detail::Transfer::OnBody);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &detail::Transfer::OnHeader);
    if (m == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (m != "POST") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
  }
  if (request.url_ != h.url) {
    curl_easy_setopt(e, CURLOPT_URL, request.url_.c_str());
    h.url = request.url_;
  }
  if (proxy != h.proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    h.proxy = std::move(proxy);
  }
  if (const auto ms = static_cast<long>(options_.timeout.count()); ms != h.timeoutMs) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms);
    h.timeoutMs = ms;
  }
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  if (sendsBody) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(t->requestBody.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->requestBody.c_str());
  }

  h.sockets.clear();  // a finished transfer leaves none; an aborted one may have
  h.timerMs = -1;
  curl_multi_add_handle(t->handles->multi, e);
  const int wakeFd = t->handles->wake.Get();
  t->wake = ctx.OnDone([wakeFd] {
    const std::uint64_t one = 1;
    if (wakeFd >= 0) (void)!::write(wakeFd, &one, sizeof one);
  });

  auto& tr = *t;
  if (auto r = tr.Drive([&] { return tr.headDone; }); !r) return Fail(Wrap(tr.Prefix(), r.error()));
  if (!tr.headDone) return Fail(Wrap(tr.Prefix(), tr.TransportError()));
  return std::unique_ptr<HttpResponse>(new HttpResponse(std::move(t)));
}

}  // namespace base
