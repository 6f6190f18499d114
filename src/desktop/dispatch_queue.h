#pragma once
// desktop::DispatchQueue: runs blocks of work on threads it owns. A serial queue runs
// them one at a time, in order, on one thread (stream samples arrive this way); a
// concurrent queue runs them on a pool of up to kMaxWorkers threads, started as blocks
// find every worker busy, so that up to that many run at the same time. The destructor
// runs what is queued and joins every thread. Thread-safe.
//
//   auto q = std::make_shared<desktop::DispatchQueue>("com.pelko.sck.frames");
//   q->Async([] { ... });

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  static constexpr size_t kMaxWorkers = 4;

  void Run();

  const std::string label_;
  const Kind kind_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> blocks_;
  size_t running_ = 0;
  size_t idle_ = 0;  // workers waiting for a block
  bool closing_ = false;
  std::vector<std::thread> workers_;  // serial: exactly one
};

}  // namespace desktop
