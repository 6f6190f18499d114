#include "base/context.h"

#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/thread.h"

namespace base {
namespace detail {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;            // signalled when err is set
  std::condition_variable callbackDone;  // signalled when a running callback returns
  std::optional<Error> err;
  std::optional<Context::Clock::time_point> deadline;
  std::vector<std::weak_ptr<ContextState>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextCallback = 1;
  uint64_t running = 0;  // id of the callback Finish is running; 0 for none
  std::thread::id runner;

  // Ends this state and its children; returns false when it had already ended.
  // Each callback leaves the table under `mu` just before it runs, so a handle
  // dropped before that point keeps it from running at all, and one dropped
  // while it runs waits until it has returned.
  bool Finish(const Error& reason) {
    std::vector<std::weak_ptr<ContextState>> kids;
    {
      std::unique_lock lock(mu);
      if (err) return false;
      err = reason;
      kids.swap(children);
      cv.notify_all();
      runner = std::this_thread::get_id();
      while (!callbacks.empty()) {
        auto node = callbacks.extract(callbacks.begin());
        running = node.key();
        lock.unlock();
        {
          auto fn = std::move(node.mapped());
          fn();
        }  // its captures go before a waiting drop returns
        lock.lock();
        running = 0;
        callbackDone.notify_all();
      }
      runner = {};
    }
    for (auto& weak : kids)
      if (auto kid = weak.lock()) kid->Finish(reason);
    return true;
  }

  // Unregisters callback `id`; waits while another thread runs it. A callback
  // that drops its own handle does not wait for itself.
  void Drop(uint64_t id) {
    std::function<void()> unused;  // destroyed after the lock is released
    std::unique_lock lock(mu);
    if (auto it = callbacks.find(id); it != callbacks.end()) {
      unused = std::move(it->second);
      callbacks.erase(it);
      return;
    }
    if (running == id && runner != std::this_thread::get_id())
      callbackDone.wait(lock, [&] { return running != id; });
  }
};

namespace {

// One process-wide thread ends contexts whose deadline has passed, so that
// waiters and OnDone callbacks see the deadline without polling. The thread starts
// with the first deadline; TimerOwner below stops and joins it at exit. The timer
// itself is never destroyed, so that a static destructor that still makes a
// deadline finds it in one piece (from then on only timed waits see that deadline).
// Thread-safe.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives as long as the process
    return *timer;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<ContextState> state) {
    bool first = false;  // the thread waits for an earlier deadline and need not wake
    {
      std::lock_guard lock(mu_);
      first = due_.empty() || when < due_.begin()->first;
      due_.emplace(when, std::move(state));
      if (!started_ && !stopping_) {
        // Without the thread a deadline is seen only by timed waits; the next one tries again.
        if (auto t = StartThread("context deadlines", [this] { Run(); })) {
          thread_ = *std::move(t);
          started_ = true;
          startedIn_ = ::getpid();
        } else if (!failureLogged_) {
          failureLogged_ = true;
          Logf("context: deadlines are not watched: {}", t.error().Text());
        }
      }
    }
    if (first) cv_.notify_one();
  }

  // Ends the thread and waits for it. A callback that ends the process on the timer's
  // own thread cannot be waited for; nor can a thread of the parent in a forked child.
  void Stop() {
    bool ours = false;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      ours = started_ && startedIn_ == ::getpid() && thread_.get_id() != std::this_thread::get_id();
    }
    cv_.notify_one();
    if (ours) thread_.join();  // no Add touches thread_ once stopping_ is set
  }

 private:
  DeadlineTimer() = default;

  void Run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      if (Context::Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto state = first->second.lock();
      due_.erase(first);
      lock.unlock();
      if (state) state->Finish(DeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<ContextState>> due_;
  bool started_ = false;  // the thread is not started again once stopped
  bool stopping_ = false;
  bool failureLogged_ = false;
  pid_t startedIn_ = 0;
  std::thread thread_;
};

// Stops the deadline thread when static objects are destroyed. Made before the other
// static objects of the program (or library) it is linked into, it goes after all of
// them, so that their destructors still see deadlines end contexts.
struct TimerOwner {
  ~TimerOwner() { DeadlineTimer::Get().Stop(); }
} timerOwner __attribute__((init_priority(101)));

}  // namespace
}  // namespace detail

Context::Context() = default;

Context Context::WithCancel() const {
  auto child = std::make_shared<detail::ContextState>();
  if (state_) {
    std::unique_lock lock(state_->mu);
    child->deadline = state_->deadline;
    if (state_->err) {
      child->err = state_->err;
    } else {
      auto& kids = state_->children;
      if (kids.size() >= 16 && (kids.size() & (kids.size() - 1)) == 0)  // prune now and then
        std::erase_if(kids, [](const auto& weak) { return weak.expired(); });
      kids.push_back(child);
    }
  }
  return Context(child);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context child = WithCancel();
  auto& s = *child.state_;
  {
    std::lock_guard lock(s.mu);
    if (s.deadline && *s.deadline <= deadline) return child;  // the parent's comes first
    s.deadline = deadline;
  }
  if (Clock::now() >= deadline) {
    s.Finish(DeadlineExceeded());
  } else {
    detail::DeadlineTimer::Get().Add(deadline, child.state_);
  }
  return child;
}

void Context::Cancel() const {
  if (state_) state_->Finish(Canceled());
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  while (!state_) std::this_thread::sleep_for(std::chrono::hours(24));  // never ends
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->err.has_value(); });
}

bool Context::WaitUntil(Clock::time_point t) const {
  if (!state_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, t, [&] { return state_->err.has_value(); });
}

std::shared_ptr<void> Context::OnDone(std::function<void()> fn) const {
  if (!state_) return nullptr;
  uint64_t id;
  {
    std::unique_lock lock(state_->mu);
    if (state_->err) {
      lock.unlock();
      fn();
      return nullptr;
    }
    id = state_->nextCallback++;
    state_->callbacks.emplace(id, std::move(fn));
  }
  std::weak_ptr<detail::ContextState> weak = state_;
  return std::shared_ptr<void>(nullptr, [weak, id](void*) {
    if (auto s = weak.lock()) s->Drop(id);
  });
}

}  // namespace base
