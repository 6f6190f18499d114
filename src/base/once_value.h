#pragma once
// base::OnceValue<T>: a result made once, by the first caller of Get, and shared with every
// caller after it. Callers that come while it is being made sleep until it is there and are
// all woken at once: behind a lock they would be handed on one by one, a chain of wake-ups as
// long as the number of callers. A failure is kept like a value; a `make` that throws leaves
// it empty for the next caller. Thread-safe; not movable (callers sleep on its address).
//
//   base::OnceValue<std::vector<uint8_t>> jpeg;
//   auto bytes = jpeg.Get([&] { return Encode(frame); });  // Result<vector> or Result<ptr>

#include <atomic>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace base {

namespace detail {
// Sleeps while `word` holds `expected` (or until a wake-up); returns at once otherwise.
void FutexWait(std::atomic<int>& word, int expected);
// Wakes every thread sleeping on `word`.
void FutexWakeAll(std::atomic<int>& word);
}  // namespace detail

template <typename T>
class OnceValue {
 public:
  OnceValue() = default;
  OnceValue(const OnceValue&) = delete;
  OnceValue& operator=(const OnceValue&) = delete;

  // `make` returns the value (Result<T>) or the shared value itself (Result<shared_ptr<T>>).
  template <typename Make>
  Result<std::shared_ptr<const T>> Get(Make make) {
    for (int s = state_.load(std::memory_order_acquire); s != kDone;
         s = state_.load(std::memory_order_acquire)) {
      if (s == kEmpty) {
        if (state_.compare_exchange_strong(s, kBusy, std::memory_order_acquire)) {
          Set(make);
          break;
        }
      } else if (s == kWaited || state_.compare_exchange_strong(s, kWaited)) {
        // Straight to the kernel: std::atomic's wait spins and yields first, which costs
        // more CPU than it saves when making the value takes milliseconds.
        detail::FutexWait(state_, kWaited);
      }
    }
    return *value_;
  }

 private:
  enum : int { kEmpty, kBusy, kWaited /* busy, and someone sleeps on it */, kDone };

  template <typename Make>
  void Set(Make& make) {
    // Should `make` throw, the next caller tries again.
    struct Release {
      std::atomic<int>& state;
      int to = kEmpty;
      ~Release() {
        if (state.exchange(to, std::memory_order_acq_rel) == kWaited) detail::FutexWakeAll(state);
      }
    } release{state_};
    auto made = make();
    if (!made) {
      value_.emplace(Fail(std::move(made).error()));
    } else if constexpr (std::is_same_v<std::decay_t<decltype(*made)>, T>) {
      value_.emplace(std::make_shared<const T>(std::move(*made)));
    } else {
      value_.emplace(std::shared_ptr<const T>(std::move(*made)));
    }
    release.to = kDone;
  }

  std::atomic<int> state_{kEmpty};  // the futex word
  static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
  std::optional<Result<std::shared_ptr<const T>>> value_;  // written once, before kDone
};

}  // namespace base
