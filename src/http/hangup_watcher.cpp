/*
 * Watches connection sockets for a peer hang-up from one background thread blocked on an epoll
 * set. Add registers a duplicate of each socket, edge-triggered, under a fresh id. Arm and Disarm
 * bracket each request, and Remove drops the socket when the connection ends. When a hang-up
 * fires, Run marks the entry and cancels whatever context is armed; Arm cancels at once if the
 * mark is already set. An eventfd registered under id 0 wakes the thread so it can end.
 */
#include "http/hangup_watcher.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "base/log.h"
#include "base/thread.h"

namespace http::detail {

HangupWatcher::HangupWatcher()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC)) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Id 0 marks the wake-up eventfd; Add hands out ids from 1 because it pre-increments nextId_.
  ev.data.u64 = 0;
  // If any setup step fails, no thread starts, and Add then returns 0 for every socket.
  if (!epoll_ || !wake_ || ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wake_.Get(), &ev) != 0) return;
  // Without its thread, hang-ups are noticed only when the handler next touches its socket.
  if (auto t = base::StartThread("http hang-up watcher", [this] { Run(); })) {
    thread_ = *std::move(t);
  } else {
    base::Logf("http: hang-ups are not watched: {}", t.error().Text());
  }
}

HangupWatcher::~HangupWatcher() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(wake_.Get(), &one, sizeof one);
    thread_.join();
  }
}

std::uint64_t HangupWatcher::Add(int fd) {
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

void HangupWatcher::Arm(std::uint64_t id, const base::Context& ctx) {
  if (id == 0) return;
  std::unique_lock lock(mu_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  it->second.ctx = ctx;
  // Cancel is called only after mu_ is released, as in Run.
  if (!it->second.hungUp) return;
  lock.unlock();
  ctx.Cancel();
}

void HangupWatcher::Disarm(std::uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  const auto it = entries_.find(id);
  if (it != entries_.end()) it->second.ctx.reset();
}

void HangupWatcher::Remove(std::uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, it->second.fd.Get(), nullptr);
  entries_.erase(it);
}

void HangupWatcher::Run() {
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
        // A socket removed after epoll_wait returned its event is skipped.
        if (it == entries_.end()) continue;
        // The mark stays set because the edge-triggered hang-up is not reported again; a later Arm
        // cancels at once.
        it->second.hungUp = true;
        ctx = it->second.ctx;
      }
      if (ctx) ctx->Cancel();
    }
  }
}

}  // namespace http::detail
