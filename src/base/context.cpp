#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace base {
namespace detail {

struct ContextState {
  std::mutex mu;
  std::mutex callbackMu;  // held while callbacks run, so unregistering waits for them
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Context::Clock::time_point> deadline;
  std::vector<std::weak_ptr<ContextState>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextCallback = 0;

  // Ends this state and its children; returns false when it had already ended.
  bool Finish(const Error& reason) {
    std::vector<std::weak_ptr<ContextState>> kids;
    std::map<uint64_t, std::function<void()>> fns;
    {
      std::lock_guard lock(mu);
      if (err) return false;
      err = reason;
      kids.swap(children);
      fns.swap(callbacks);
    }
    cv.notify_all();
    {
      std::lock_guard running(callbackMu);
      for (auto& fn : fns) fn.second();
    }
    for (auto& weak : kids)
      if (auto kid = weak.lock()) kid->Finish(reason);
    return true;
  }
};

namespace {

// One process-wide thread ends contexts whose deadline has passed, so that
// waiters and OnDone callbacks see the deadline without polling.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives as long as the process
    return *timer;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<ContextState> state) {
    {
      std::lock_guard lock(mu_);
      due_.emplace(when, std::move(state));
    }
    cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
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
};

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
    if (auto s = weak.lock()) {
      std::lock_guard running(s->callbackMu);
      std::lock_guard lock(s->mu);
      s->callbacks.erase(id);
    }
  });
}

}  // namespace base
