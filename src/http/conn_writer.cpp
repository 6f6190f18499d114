/*
 * ConnWriter collects a handler's reply and decides how it is framed on the socket. WriteHeader
 * fixes the status and a copy of the headers once; Write appends to body_, which Finish sends in
 * one write with its Content-Length unless Flush has turned the reply into a stream. When
 * streaming, SendStreamHead picks the framing (given length, chunked, or end-of-connection), and
 * SendBody sends what has been buffered. AcceptWebSocket instead hands the socket to Beast.
 * Finish's result says whether the connection may carry another request.
 */
#include "http/conn_writer.h"

#include <array>
#include <boost/asio/write.hpp>
#include <cstdio>

#include "http/reply_head.h"

namespace http::detail {

// All three parts go out in one gathered write; empty parts add nothing.
bool WriteAll(TimedSocket& sock, std::string_view a, std::string_view b, std::string_view c) {
  const std::array<net::const_buffer, 3> buffers = {net::buffer(a.data(), a.size()),
                                                    net::buffer(b.data(), b.size()),
                                                    net::buffer(c.data(), c.size())};
  error_code ec;
  net::write(sock, buffers, ec);
  return !ec;
}

// A failed write is ignored, as the reply closes the connection anyway.
void WriteRefusal(TimedSocket& sock, int status, std::string_view message) {
  Headers h;
  const std::string body = std::string(message) + "\n";
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Length", std::to_string(body.size()));
  h.Set("Connection", "close");
  (void)WriteAll(sock, ReplyHead(status, h), body);
}

// Only the first call counts: later changes to headers_ do not reach the reply.
void ConnWriter::WriteHeader(int status) {
  if (wroteHeader_) return;
  wroteHeader_ = true;
  status_ = status;
  sent_ = headers_;
}

bool ConnWriter::Write(std::string_view data) {
  if (hijacked_ || failed_) return false;
  WriteHeader(200);
  if (!BodyAllowed(status_) || data.empty()) return true;
  body_.append(data);
  // A stream is sent on in pieces of at least 64 KiB (65536 bytes); a buffered reply waits for
  // Finish.
  if (streaming_ && body_.size() >= (64 << 10)) return SendBody();
  return true;
}

bool ConnWriter::Flush() {
  if (hijacked_ || failed_) return false;
  WriteHeader(200);
  // The head goes out on the first Flush only.
  if (!streaming_) {
    streaming_ = true;
    if (!SendStreamHead()) return false;
  }
  return SendBody();
}

std::unique_ptr<WebSocket> ConnWriter::AcceptWebSocket(const Request& r,
                                                       std::string_view subprotocol) {
  if (wroteHeader_ || hijacked_ || failed_) return nullptr;
  // Set before anything else, so that Write, Flush and Finish return false from now on.
  hijacked_ = true;
  // Bytes read past the request belong to the WebSocket.
  const auto leftover = buffer_.data();
  std::string bytes(static_cast<const char*>(leftover.data()), leftover.size());
  buffer_.consume(buffer_.size());
  buffer_.shrink_to_fit();
  // Beast's handshake reads the request as its own message type.
  BeastRequest request;
  request.method_string(r.method);
  request.target(r.target);
  request.version(version_);
  for (const auto& [name, value] : r.headers) request.insert(name, value);
  std::string origin(r.headers.Get("Origin"));
  if (dropHead_) dropHead_();  // `r` is that request: nothing of it is read below
  auto ws = detail::AcceptBeastWebSocket(std::move(sock_), std::move(bytes), request,
                                         std::string(subprotocol), std::move(origin), messages_);
  return ws;
}

bool ConnWriter::Finish() {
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
    // A HEAD reply keeps the handler's length; otherwise, for example, a 5-byte body gets
    // "Content-Length: 5".
    if (!head_ || !h.Has("Content-Length")) h.Set("Content-Length", std::to_string(body_.size()));
  } else {
    h.Del("Content-Length");
    body_.clear();
  }
  SetConnection(h);
  return WriteAll(sock_, ReplyHead(status_, h), head_ ? std::string_view() : body_) && keepAlive_;
}

void ConnWriter::SetConnection(Headers& h) {
  // A handler's own "Connection: close" ends keep-alive.
  if (HasToken(h.Get("Connection"), "close")) keepAlive_ = false;
  if (!keepAlive_) {
    h.Set("Connection", "close");
  } else if (http10_) {
    h.Set("Connection", "keep-alive");
  }
}

bool ConnWriter::SendStreamHead() {
  Headers h = sent_;
  if (!BodyAllowed(status_) || head_) {
    h.Del("Content-Length");
    // A streamed HEAD reply is not kept alive.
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
  if (!WriteAll(sock_, ReplyHead(status_, h))) failed_ = true;
  return !failed_;
}

bool ConnWriter::SendBody() {
  if (body_.empty()) return true;
  bool ok = true;
  if (head_ || !BodyAllowed(status_)) {
    // Nothing is sent.
  } else if (chunked_) {
    char size[24];
    // The size is in hex: 300 bytes give "12c\r\n".
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", body_.size());
    ok = WriteAll(sock_, std::string_view(size, n), body_, "\r\n");
  } else {
    ok = WriteAll(sock_, body_);
  }
  // The body is dropped even on failure, and failed_ then refuses further writes.
  body_.clear();
  if (!ok) failed_ = true;
  return ok;
}

}  // namespace http::detail
