#pragma once
// input::KeyboardTurn: keyboard actions on one desktop take their turn, in the order they
// asked for it. Key state is shared by everything that posts keys, so two chords pressed
// at once would make a third (Command held by one, Q pressed by the other), and typed
// text would carry another action's modifiers. Pointer actions do not queue here.
//
//   auto turn = input::KeyboardTurn::Process().Take(ctx);   // waits for those before
//   if (!turn) return base::Fail(turn.error());             // ctx ended while waiting
//   ... post keys ...                                        // the turn ends with `turn`
//
// Thread-safe.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace input {

class KeyboardTurn {
 public:
  // Held while an action has the keyboard; the next in line goes when it is dropped.
  class Held {
   public:
    Held(Held&& other) noexcept : turn_(std::exchange(other.turn_, nullptr)), id_(other.id_) {}
    Held& operator=(Held&&) = delete;
    ~Held();

   private:
    friend class KeyboardTurn;
    Held(KeyboardTurn* turn, uint64_t id) : turn_(turn), id_(id) {}
    KeyboardTurn* turn_;
    uint64_t id_;
  };

  // Waits until every earlier taker has finished; fails with the context's error when
  // `ctx` ends first, leaving the line as if it had never asked.
  [[nodiscard]] base::Result<Held> Take(const base::Context& ctx);

  // The one line of this process: every controller posts to the one process desktop.
  [[nodiscard]] static KeyboardTurn& Process();

  // Other processes of this user post to the same X keyboard (an MCP server beside the
  // API server): they take turns through an advisory lock on `path`, held while the
  // returned descriptor is open. Fails with the context's error when `ctx` ends first;
  // a lock file that cannot be opened, or is not this user's, is no lock (an empty
  // descriptor).
  [[nodiscard]] static base::Result<base::UniqueFd> LockFile(const base::Context& ctx,
                                                             const std::string& path);
  // Where the lock of this user's X keyboard lives: $XDG_RUNTIME_DIR, else /tmp.
  [[nodiscard]] static std::string LockPath();

 private:
  void Leave(uint64_t id);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint64_t> line_;  // the holder first
  uint64_t next_id_ = 0;
};

}  // namespace input
