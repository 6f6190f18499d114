// The kernel's share of one stream client: the sending thread's CPU time for one frame
// message written to a loopback TCP socket whose reader is another process. On loopback
// the receiving side's TCP work and the reader's wake-up run in the sender's system call,
// so this is what every extra client costs per frame at the least, whatever the server
// does around it. Messages of the 1080p and 4K stream sizes of the whole-road bench
// (540 KB, 2.1 MB), written in one call or in 64 KiB calls as Asio's write splits them.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "loopback_listener.h"

namespace {

// A connected socket whose peer, a child process, reads and drops everything.
class LoopbackPeer {
 public:
  LoopbackPeer() {
    sockaddr_in a;
    const int listener = listenOnLoopback(a, 1);
    if (listener < 0) std::abort();
    child_ = ::fork();
    if (child_ == 0) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(1);
      std::vector<char> sink(256 << 10);
      while (::read(fd, sink.data(), sink.size()) > 0) {
      }
      ::_exit(0);
    }
    fd_ = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~LoopbackPeer() {
    ::close(fd_);
    ::waitpid(child_, nullptr, 0);
  }
  int fd() const { return fd_; }

 private:
  pid_t child_ = -1;
  int fd_ = -1;
};

// Args: message bytes, bytes a call (0: the whole message).
void BM_LoopbackMessage(benchmark::State& state) {
  LoopbackPeer peer;
  const std::vector<char> message(static_cast<size_t>(state.range(0)), 'x');
  const size_t chunk = state.range(1) > 0 ? static_cast<size_t>(state.range(1)) : message.size();
  for (auto _ : state) {
    for (size_t sent = 0; sent < message.size();) {
      const ssize_t n = ::send(peer.fd(), message.data() + sent,
                               std::min(chunk, message.size() - sent), MSG_NOSIGNAL);
      if (n <= 0) std::abort();
      sent += static_cast<size_t>(n);
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetLabel("CPU = the sender's time a message");
}
BENCHMARK(BM_LoopbackMessage)
    ->Args({540 << 10, 0})
    ->Args({540 << 10, 64 << 10})
    ->Args({2150 << 10, 0})
    ->Args({2150 << 10, 64 << 10})
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
