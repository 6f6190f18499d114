#include "support/fake_model_service.h"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/text.h"

namespace testsupport {
namespace {

// Caps the header block at 1 << 20 bytes while searching for the blank line; the check runs before
// each read, so the buffer can pass the cap by up to one read.
constexpr size_t kMaxHead = 1 << 20;

// Header lines keep their carriage return until trimmed.
std::string_view Trim(std::string_view s) { return base::Trim(s, " \t\r"); }

// Only the reason phrase comes from this table; the numeric code is sent as given.
const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Reads one request from `fd`, keeping surplus bytes in `pending`; false at the end.
bool ReadRequest(int fd, std::string& pending, ReceivedRequest& out) {
  size_t headEnd;
  // Bytes left over from an earlier read may already hold a whole request on a kept-alive
  // connection, so the buffer is searched before reading.
  while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
    if (pending.size() > kMaxHead) return false;
    char buf[16384];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Zero means the peer closed and a negative value means a receive error; both end the
    // connection.
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
  }
  std::string_view head(pending.data(), headEnd);
  size_t lineEnd = head.find("\r\n");
  std::string_view first = head.substr(0, lineEnd);
  size_t sp1 = first.find(' ');
  size_t sp2 = first.rfind(' ');
  // The version follows the last space and the target sits between the first and last, so a
  // request line with a single space is rejected.
  if (sp1 == std::string_view::npos || sp2 <= sp1) return false;
  // out is reset only after the request line parses, so a failed read can leave the previous
  // request in place.
  out = ReceivedRequest{};
  out.method = first.substr(0, sp1);
  out.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t contentLength = 0;
  // Walks each header line after the request line; lines without a colon are skipped, and a later
  // Content-Length overrides an earlier one.
  while (lineEnd != std::string_view::npos) {
    size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string_view line = head.substr(
        start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(Trim(line.substr(0, colon)));
    std::string value(Trim(line.substr(colon + 1)));
    if (base::EqualFold(name, "Content-Length"))
      contentLength = std::strtoull(value.c_str(), nullptr, 10);
    out.headers.emplace_back(std::move(name), std::move(value));
  }
  // Drops the head plus its four-byte blank line, so pending starts at the body.
  pending.erase(0, headEnd + 4);
  while (pending.size() < contentLength) {
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
  }
  // Any bytes past the body stay in pending as the start of the next pipelined request.
  out.body = pending.substr(0, contentLength);
  pending.erase(0, contentLength);
  return true;
}

}  // namespace

// Returns the first header whose name matches case-insensitively.
std::optional<std::string> ReceivedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::EqualFold(k, name)) return v;
  return std::nullopt;
}

// Without a '?', find returns npos and the whole target is returned.
std::string ReceivedRequest::Path() const { return target.substr(0, target.find('?')); }

bool Exchange::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail instead of raising SIGPIPE, and the failure
    // marks the connection for closing.
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      close_ = true;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Write failures are not returned here; they set close_, so Serve ends the connection.
void Exchange::Reply(int status, std::string_view body, std::string_view contentType) {
  answered_ = true;
  WriteAll(fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n", status,
                       Reason(status), contentType, body.size()));
  if (request.method != "HEAD") WriteAll(body);  // an answer to HEAD has its length, no body
}

void Exchange::StartChunked(int status, std::string_view contentType) {
  answered_ = true;
  chunked_ = true;
  WriteAll(fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nTransfer-Encoding: chunked\r\n\r\n",
                       status, Reason(status), contentType));
}

bool Exchange::Send(std::string_view data) {
  if (data.empty()) return true;
  if (!chunked_) return WriteAll(data);
  // Each chunk is its size in hex, CRLF, the data, then CRLF, so 26 bytes go out after "1a\r\n".
  // Empty data is skipped because a zero-size chunk would end the body.
  return WriteAll(fmt::format("{:x}\r\n", data.size())) && WriteAll(data) && WriteAll("\r\n");
}

// Serve calls this after every handler, so a handler need not end its own chunked reply; clearing
// the flag keeps a second call from writing another terminator.
void Exchange::EndChunked() {
  if (chunked_) WriteAll("0\r\n\r\n");
  chunked_ = false;
}

// Raw bytes carry no framing the client can rely on, so the connection is closed afterwards.
bool Exchange::WriteRaw(std::string_view bytes) {
  answered_ = true;
  close_ = true;
  return WriteAll(bytes);
}

// Waiting on the service's stop signal lets Stop cut a pause short.
void Exchange::Pause(std::chrono::milliseconds d) { stop_.WaitFor(d); }

// Sends nothing and polls every 20 ms until the client closes its side (returning true) or the
// service stops (returning false). A peeked read of zero or less means end of stream or an error,
// and peeking leaves unread request bytes in place.
bool Exchange::Stall() {
  answered_ = true;
  close_ = true;
  while (!stop_.Raised()) {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 20) > 0) {
      char c;
      if (recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return true;
    }
  }
  return false;
}

// Shutting down both directions ends the connection with no response; Serve closes the descriptor
// afterwards.
void Exchange::Drop() {
  answered_ = true;
  close_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

FakeModelService::FakeModelService(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The zeroed address has port 0, so the kernel picks a free port, which getsockname reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 64) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("fake model service: cannot listen on 127.0.0.1");
  port_ = ntohs(addr.sin_port);
  // The accept thread starts last, only after port_ is set; a failure above throws before any
  // thread exists.
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

FakeModelService::~FakeModelService() { Stop(); }

std::string FakeModelService::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

void FakeModelService::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void FakeModelService::SetRecording(bool on) {
  std::lock_guard lock(mu_);
  recording_ = on;
}

std::vector<ReceivedRequest> FakeModelService::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

ReceivedRequest FakeModelService::LastRequest() const {
  std::lock_guard lock(mu_);
  return requests_.empty() ? ReceivedRequest{} : requests_.back();
}

// stopped_ makes repeat calls return at once. Open connections are shut down first so their
// blocked recv calls return, and shutting down the listening socket makes accept fail so
// AcceptLoop exits.
void FakeModelService::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  stop_.Raise();
  ::shutdown(listenFd_, SHUT_RDWR);
  // The accept thread is joined before threads_ is taken, so no connection thread can be added
  // after the swap; the joins then run outside mu_ because each Serve takes mu_ as it finishes.
  acceptThread_.join();
  ::close(listenFd_);
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void FakeModelService::AcceptLoop() {
  for (;;) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // After stop, any failure ends the loop; EINTR and ECONNABORTED are retried, and any other
      // error ends accepting.
      if (stop_.Raised()) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    // TCP_NODELAY sends small writes such as single chunks at once instead of coalescing them.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    // This check uses the same lock Stop takes, so a connection accepted after Stop has shut down
    // the open descriptors is closed instead of served.
    if (stopped_) {
      ::close(fd);
      return;
    }
    ++connections_;
    openFds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeModelService::Serve(int fd) {
  std::string pending;
  ReceivedRequest req;
  // Requests on one connection are served in order until reading fails, the service stops, or the
  // exchange or client asks to close.
  while (!stop_.Raised() && ReadRequest(fd, pending, req)) {
    Handler handler;
    {
      std::lock_guard lock(mu_);
      if (recording_) requests_.push_back(req);
      // The handler is copied under the lock and run outside it, so SetHandler and Requests never
      // wait on a slow or stalling handler, and a swapped handler only affects later requests.
      handler = handler_;
    }
    Exchange ex(req, fd, stop_);
    if (handler) handler(ex);
    // A handler that writes nothing still produces a 500 reply, so the client is not left waiting.
    if (!ex.answered_) ex.Reply(500, "no answer\n", "text/plain");
    ex.EndChunked();
    auto conn = req.Header("Connection");
    if (ex.close_ || (conn && base::EqualFold(*conn, "close"))) break;
  }
  std::lock_guard lock(mu_);
  // The descriptor leaves openFds_ under the lock before it is closed, so Stop never shuts down a
  // number the system may already have reused.
  openFds_.remove(fd);
  ::close(fd);
}

Handler ReplyWith(int status, std::string body, std::string contentType) {
  // The handler captures by value, so it can be copied and run for any number of requests.
  return [=](Exchange& ex) { ex.Reply(status, body, contentType); };
}

Handler StreamLines(std::vector<std::string> lines, std::chrono::milliseconds gap,
                    std::string contentType) {
  return [=](Exchange& ex) {
    ex.StartChunked(200, contentType);
    for (size_t i = 0; i < lines.size(); ++i) {
      // The pause comes only between lines, never before the first; a failed send ends the stream,
      // and Serve's EndChunked still runs.
      if (i > 0 && gap.count() > 0) ex.Pause(gap);
      if (!ex.Send(lines[i] + "\n")) return;
    }
  };
}

// Builds a fixed non-streaming chat-completion reply around content and model; ordered_json keeps
// keys in insertion order, so the output text is stable.
std::string OpenAIChatBody(std::string_view content, std::string_view model) {
  nlohmann::ordered_json j = {
      {"id", "chatcmpl-1"},
      {"object", "chat.completion"},
      {"created", 1700000000},
      {"model", model},
      {"choices",
       {{{"index", 0},
         {"message", {{"role", "assistant"}, {"content", content}}},
         {"finish_reason", "stop"}}}},
      {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 7}, {"total_tokens", 12}}},
  };
  return j.dump();
}

std::string OpenAIStreamLine(std::string_view content, std::string_view finishReason) {
  nlohmann::ordered_json choice = {{"index", 0}, {"delta", {{"content", content}}}};
  // An empty finishReason becomes JSON null; any other value is written as a string.
  choice["finish_reason"] =
      finishReason.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(finishReason);
  nlohmann::ordered_json j = {{"id", "chatcmpl-s"},
                              {"object", "chat.completion.chunk"},
                              {"created", 1700000000},
                              {"model", "gpt-test"},
                              {"choices", {choice}}};
  // The "data: " prefix makes this a server-sent-event line, and StreamLines adds the newline.
  return "data: " + j.dump();
}

// finishReason is written even when it is empty.
std::string GeminiBody(std::string_view text, std::string_view finishReason) {
  nlohmann::ordered_json j = {
      {"candidates",
       {{{"content", {{"parts", {{{"text", text}}}}, {"role", "model"}}},
         {"finishReason", finishReason}}}},
      {"usageMetadata",
       {{"promptTokenCount", 3}, {"candidatesTokenCount", 4}, {"totalTokenCount", 7}}},
  };
  return j.dump();
}

std::string OllamaLine(std::string_view content, bool done, std::string_view doneReason,
                       std::string_view model) {
  nlohmann::ordered_json j = {{"model", model},
                              {"created_at", "2024-01-01T00:00:00Z"},
                              {"message", {{"role", "assistant"}, {"content", content}}},
                              {"done", done}};
  // Only the final line carries done_reason, when one is given, and the fixed token counts.
  if (done) {
    if (!doneReason.empty()) j["done_reason"] = doneReason;
    j["prompt_eval_count"] = 11;
    j["eval_count"] = 22;
  }
  return j.dump();
}

}  // namespace testsupport
