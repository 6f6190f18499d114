#include "input/keyboard_turn.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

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

base::Result<base::UniqueFd> KeyboardTurn::LockFile(const base::Context& ctx,
                                                    const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  struct stat st {};
  if (!fd || ::fstat(fd.Get(), &st) != 0 || st.st_uid != ::geteuid() || !S_ISREG(st.st_mode))
    return base::UniqueFd();
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return base::UniqueFd();
    if (ctx.WaitFor(std::chrono::milliseconds(5)))
      return base::Fail(ctx.Err().value_or(base::Error("context canceled")));
  }
  return fd;
}

std::string KeyboardTurn::LockPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string dir = runtime && *runtime ? runtime : "/tmp";
  return dir + "/pelko-keyboard-" + std::to_string(::geteuid()) + ".lock";
}

KeyboardTurn& KeyboardTurn::Process() {
  static KeyboardTurn* turn = new KeyboardTurn();
  return *turn;
}

}  // namespace input
