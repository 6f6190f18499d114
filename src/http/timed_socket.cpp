/*
 * Carries out TimedSocket's blocking parts: a poll wait with a deadline, a gathered send that
 * resumes after partial writes, a bounded drain before closing, and the teardown Beast calls for a
 * WebSocket on this socket. WriteAll and the drain's reads wait through Wait, and LingerClose and
 * teardown both end in Close, which clears the shared ConnState before the descriptor goes.
 */
#include "http/timed_socket.h"

#include <limits.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace http::detail {

namespace beast = boost::beast;

bool TimedSocket::Wait(short events, Millis timeout, std::unique_lock<std::mutex>* unlock,
                       error_code& ec) {
  // A zero timeout means not waiting at all, so it fails at once with a timeout and poll is never
  // called.
  if (timeout == Millis::zero()) {
    ec = beast::error::timeout;
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd p{socket_.native_handle(), events, 0};
  for (;;) {
    int ms = -1;
    // kForever leaves ms at -1, which poll takes as no limit; otherwise each round gets only what
    // is left, so a 500 ms wait interrupted at 200 ms polls again for 300.
    if (timeout > Millis::zero()) {
      const auto left =
          std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
      ms = static_cast<int>(std::max<Millis::rep>(0, left.count()));
    }
    if (unlock) unlock->unlock();
    const int rc = ::poll(&p, 1, ms);
    // errno is saved before relocking, which could overwrite it.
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
    // sendmsg takes at most IOV_MAX parts in one call; the rest goes out in later rounds.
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
  // At most 256 KiB is taken, and each read is also cut to the fixed deadline above, since
  // bytesPerSecond_ is 0 and reads no longer move it.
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
  // Forgetting first means a Shutdown from the server after this point cannot reach a descriptor
  // number the system may hand out again.
  if (state_) state_->Forget();
  error_code ec;
  socket_.close(ec);
}

void teardown(beast::role_type, TimedSocket& socket, error_code& ec) {
  ec = {};
  socket.Shutdown();
  socket.Close();
}

}  // namespace http::detail
