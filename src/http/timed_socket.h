#pragma once
// Private to the transport: the socket that HTTP connections and the WebSockets taken
// over from them speak through. Nothing outside src/http includes this header.
//
// Reads and writes wait with poll() so that each has a deadline, which Beast's
// synchronous operations lack; a socket shut down from another thread (the
// server stopping) wakes them.

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace http::detail {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::beast::error_code;

// What the server keeps of a connection to end it from another thread. Shared by the
// server and the connection's socket; thread-safe.
class ConnState {
 public:
  explicit ConnState(int fd) : fd_(fd) {}
  // Wakes every wait on the socket; the owner's next operation fails.
  void Shutdown() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  // Called by the owner right before it closes the descriptor.
  void Forget() {
    std::lock_guard lock(mu_);
    fd_ = -1;
  }

 private:
  std::mutex mu_;
  int fd_;
};

// A connected socket with a deadline on every read and write. Owned by one connection:
// its thread, then the WebSocket that took it over; not thread-safe (ConnState is).
class TimedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using Millis = std::chrono::milliseconds;
  static constexpr Millis kForever{-1};

  TimedSocket(tcp::socket socket, std::shared_ptr<ConnState> state)
      : socket_(std::move(socket)), state_(std::move(state)) {
    error_code ec;
    socket_.non_blocking(true, ec);
    socket_.set_option(tcp::no_delay(true), ec);
  }
  TimedSocket(TimedSocket&& other) noexcept
      : socket_(std::move(other.socket_)),
        state_(std::move(other.state_)),
        pending_(std::move(other.pending_)),
        readTimeout_(other.readTimeout_.load()),
        writeTimeout_(other.writeTimeout_),
        readDeadline_(other.readDeadline_),
        readAhead_(other.readAhead_),
        bytesPerSecond_(other.bytesPerSecond_) {}
  TimedSocket& operator=(TimedSocket&&) = delete;
  ~TimedSocket() { Close(); }

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& socket() { return socket_; }

  // Deadlines for one read or write call; kForever waits without one, zero
  // does not wait at all.
  void SetReadTimeout(Millis t) { readTimeout_ = t; }
  void SetWriteTimeout(Millis t) { writeTimeout_ = t; }
  // While a read waits for data it releases `lock` (held by the reading thread)
  // so that writers on other threads can go on; null for none.
  void SetReadUnlock(std::unique_lock<std::mutex>* lock) { readUnlock_ = lock; }
  // A deadline for all reads to come, on top of each read's own timeout; every
  // byte read moves it on by 1/`bytesPerSecond` s (0: it stays), but never further
  // ahead than it was set, so that a burst banks no time for a trickle after it.
  // Max: none.
  void SetReadDeadline(std::chrono::steady_clock::time_point deadline,
                       std::size_t bytesPerSecond = 0) {
    readDeadline_ = deadline;
    bytesPerSecond_ = bytesPerSecond;
    if (bytesPerSecond > 0) readAhead_ = deadline - std::chrono::steady_clock::now();
  }
  // Waits, with the read timeout, until there is something to read; false
  // when nothing came.
  bool WaitReadable() {
    if (!pending_.empty()) return true;
    error_code ec;
    return Wait(POLLIN, readTimeout_.load(), readUnlock_, ec);
  }
  // Bytes already read from the socket that the next reads return first.
  void Unread(std::string bytes) { pending_ = std::move(bytes) + pending_; }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    ec = {};
    if (!pending_.empty()) {
      const std::size_t n = net::buffer_copy(buffers, net::buffer(pending_));
      pending_.erase(0, n);
      return n;
    }
    for (;;) {
      const std::size_t n = socket_.read_some(buffers, ec);
      if (ec != net::error::would_block && ec != net::error::try_again) {
        if (bytesPerSecond_ > 0) {
          readDeadline_ = std::min(
              readDeadline_ + std::chrono::nanoseconds(n * 1'000'000'000ULL / bytesPerSecond_),
              std::chrono::steady_clock::now() + readAhead_);
        }
        return n;
      }
      if (!Wait(POLLIN, ReadWait(), readUnlock_, ec)) return 0;
    }
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    for (;;) {
      const std::size_t n = socket_.write_some(buffers, ec);
      if (ec != net::error::would_block && ec != net::error::try_again) return n;
      if (!Wait(POLLOUT, writeTimeout_, nullptr, ec)) return 0;
    }
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Writes all of `parts` in order, as much in each system call as the socket takes (a
  // message that fits the send buffer goes out in one); each wait for room has the write
  // timeout. The parts are used up on the way (what is left of them is what was not sent).
  void WriteAll(std::span<iovec> parts, error_code& ec);

  // Wakes waits on other threads; the descriptor stays open until Close.
  void Shutdown() {
    if (state_) state_->Shutdown();
  }
  // Sends what is queued, lets the peer read the reply before the socket goes
  // (taking what it still sends for at most half a second in all, so that closing
  // does not reset), closes.
  void LingerClose();
  void Close();

 private:
  bool Wait(short events, Millis timeout, std::unique_lock<std::mutex>* unlock, error_code& ec);

  // The read timeout, cut to what is left of the read deadline.
  Millis ReadWait() const {
    const Millis timeout = readTimeout_.load();
    if (readDeadline_ == std::chrono::steady_clock::time_point::max()) return timeout;
    const auto left =
        std::chrono::duration_cast<Millis>(readDeadline_ - std::chrono::steady_clock::now());
    if (left <= Millis::zero()) return Millis::zero();
    return timeout < Millis::zero() ? left : std::min(timeout, left);
  }

  tcp::socket socket_;
  std::shared_ptr<ConnState> state_;
  std::string pending_;
  std::atomic<Millis> readTimeout_{kForever};
  Millis writeTimeout_{kForever};
  std::chrono::steady_clock::time_point readDeadline_ =
      std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::duration readAhead_{};
  std::size_t bytesPerSecond_ = 0;
  std::unique_lock<std::mutex>* readUnlock_ = nullptr;
};

// Beast's end of a WebSocket on our socket.
void teardown(boost::beast::role_type role, TimedSocket& socket, error_code& ec);

}  // namespace http::detail
