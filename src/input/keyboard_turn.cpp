#include "input/keyboard_turn.h"

#include <algorithm>
#include <chrono>

namespace input {

KeyboardTurn::Held::~Held() {
  if (turn_) turn_->Leave(id_);
}

base::Result<KeyboardTurn::Held> KeyboardTurn::Take(const base::Context& ctx) {
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    line_.push_back(id);
  }
  // The context's end wakes the wait; the slices only bound it.
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  while (line_.front() != id) {
    if (ctx.Done()) {
      line_.erase(std::find(line_.begin(), line_.end(), id));
      cv_.notify_all();
      return base::Fail(ctx.Err().value_or(base::Error("context canceled")));
    }
    cv_.wait_for(lock, std::chrono::milliseconds(100));
  }
  return Held(this, id);
}

void KeyboardTurn::Leave(uint64_t id) {
  std::lock_guard lock(mu_);
  if (auto it = std::find(line_.begin(), line_.end(), id); it != line_.end()) line_.erase(it);
  cv_.notify_all();
}

KeyboardTurn& KeyboardTurn::Process() {
  static KeyboardTurn* turn = new KeyboardTurn();
  return *turn;
}

}  // namespace input
