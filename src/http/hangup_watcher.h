#pragma once
// Private to the transport: the watcher that notices a client hanging up while its
// request is being handled.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/unique_fd.h"

namespace http::detail {

// Cancels a request's context when its client hangs up while the handler runs, so that a
// handler waiting on something slow (a model service) can give up. One per server, which
// owns it; its one thread is joined when it goes. Thread-safe.
class HangupWatcher {
 public:
  HangupWatcher();
  ~HangupWatcher();
  HangupWatcher(const HangupWatcher&) = delete;
  HangupWatcher& operator=(const HangupWatcher&) = delete;

  // Starts watching a connection's socket `fd`; 0 when it cannot be watched. The socket
  // is registered once, through a duplicate of its descriptor, so a handler that closes
  // or hands on its socket cannot make the watcher act on a reused descriptor number, and
  // a request costs no system call here.
  std::uint64_t Add(int fd);
  // A hang-up cancels `ctx` until Disarm; one that came before cancels it at once.
  void Arm(std::uint64_t id, const base::Context& ctx);
  void Disarm(std::uint64_t id);
  void Remove(std::uint64_t id);

 private:
  struct Entry {
    base::UniqueFd fd;
    std::optional<base::Context> ctx;  // the running request's, if one runs
    bool hungUp = false;
  };

  void Run();

  const base::UniqueFd epoll_;
  const base::UniqueFd wake_;
  std::mutex mu_;
  std::uint64_t nextId_ = 0;
  std::map<std::uint64_t, Entry> entries_;
  std::thread thread_;
};

}  // namespace http::detail
