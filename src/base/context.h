#pragma once
// base::Context carries cancellation and a deadline down a call tree, as Go's
// context does. Copies share one state; children end with their parent.
// Thread-safe.
//
//   base::Context ctx = base::Context::Background().WithTimeout(5s);
//   if (ctx.WaitFor(100ms)) return base::Fail(*ctx.Err());  // "context deadline exceeded"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

namespace detail {
struct ContextState;
}

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A background context: never done, Cancel does nothing.
  Context();
  [[nodiscard]] static Context Background() { return Context(); }

  // A child that ends when Cancel is called on it or when this context ends.
  [[nodiscard]] Context WithCancel() const;
  // A child that also ends, with "context deadline exceeded", at the deadline.
  [[nodiscard]] Context WithDeadline(Clock::time_point deadline) const;
  [[nodiscard]] Context WithTimeout(Clock::duration timeout) const {
    return WithDeadline(Clock::now() + timeout);
  }

  // Ends this context and its children with "context canceled"; later calls do nothing.
  void Cancel() const;

  bool Done() const;
  // Absent while not done; "context canceled" or "context deadline exceeded" after.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Wait for the end; the timed forms return whether the context is done.
  void Wait() const;
  bool WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }
  bool WaitUntil(Clock::time_point t) const;

  // Runs `fn` once when the context ends (at once, on this thread, when it already has).
  // Dropping the returned handle unregisters a callback that has not run yet.
  [[nodiscard]] std::shared_ptr<void> OnDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

}  // namespace base
