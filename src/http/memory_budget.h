#pragma once
// Private to the transport: the memory that request bodies and WebSocket messages
// from clients may hold together. Each connection is bounded on its own too, but
// many slow clients each holding a part of a large body would add up to gigabytes;
// a share that cannot grow any more is refused instead.
//
//   detail::BudgetShare share(budget);
//   if (!detail::ReserveCounted(body, body.size() + n, share)) refuse(503);

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace http::detail {

// A byte count shared by the connections of one server. Thread-safe.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t cap) : cap_(cap) {}

  // Takes `n` bytes; false, taking nothing, when that would pass the cap.
  [[nodiscard]] bool TryTake(std::size_t n) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > cap_ || used > cap_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void Give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  [[nodiscard]] std::size_t Used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t cap_;
  std::atomic<std::size_t> used_{0};
};

// What one request or message holds of a budget; gives it back when it goes. The first
// kFree bytes are its own, so that small requests and messages (most of them) go through
// however much large ones hold; a null budget bounds nothing. Used by one thread.
class BudgetShare {
 public:
  static constexpr std::size_t kFree = 64 << 10;

  explicit BudgetShare(std::shared_ptr<MemoryBudget> budget) : budget_(std::move(budget)) {}
  ~BudgetShare() { Release(); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  // Holds at least `n` bytes in all; false when the budget cannot give the rest.
  [[nodiscard]] bool HoldAtLeast(std::size_t n) {
    if (n <= held_) return true;
    if (budget_ && !budget_->TryTake(Counted(n) - Counted(held_))) return false;
    held_ = n;
    return true;
  }
  // Holds exactly `n` bytes: gives back what is above it.
  void Settle(std::size_t n) {
    if (n >= held_) return;
    if (budget_) budget_->Give(Counted(held_) - Counted(n));
    held_ = n;
  }
  void Release() { Settle(0); }

 private:
  static std::size_t Counted(std::size_t n) { return n > kFree ? n - kFree : 0; }

  std::shared_ptr<MemoryBudget> budget_;
  std::size_t held_ = 0;
};

// Makes room in `s` for `want` bytes, its allocation counted in `share` before it is
// made; false, with `s` as it was, when the budget cannot take it.
[[nodiscard]] inline bool ReserveCounted(std::string& s, std::size_t want, BudgetShare& share) {
  if (want <= s.capacity()) return true;
  // Growing in place may allocate up to twice what it had; a fresh string gets what it asks
  // for (at least its inline room twice over).
  if (!share.HoldAtLeast(std::max<std::size_t>(want, 32) + 1)) return false;
  std::string grown;
  grown.reserve(want);
  grown.append(s);
  s.swap(grown);
  share.Settle(s.capacity() + 1);
  return true;
}

}  // namespace http::detail
