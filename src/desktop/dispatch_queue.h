#pragma once
// desktop::DispatchQueue: runs blocks of work on threads it owns. A serial queue runs
// them one at a time, in order, on one thread (stream samples arrive this way); a
// concurrent queue runs each block on a thread of its own. The destructor runs what is
// queued and joins every thread. Thread-safe.
//
//   auto q = std::make_shared<desktop::DispatchQueue>("com.pelko.sck.frames");
//   q->Async([] { ... });

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace desktop {

class DispatchQueue {
 public:
  enum class Kind { kSerial, kConcurrent };

  explicit DispatchQueue(std::string label, Kind kind = Kind::kSerial);
  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  void Async(std::function<void()> block);
  // Blocks queued and not yet finished.
  size_t Pending() const;
  const std::string& Label() const { return label_; }

  // The process-wide concurrent queue for work that must not run on the caller's thread.
  static DispatchQueue& Global();

 private:
  void RunSerial();
  void ReapLocked();

  const std::string label_;
  const Kind kind_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> blocks_;
  size_t running_ = 0;
  bool closing_ = false;
  std::thread serial_;
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  std::list<Worker> workers_;  // concurrent queue: one a block
};

}  // namespace desktop
