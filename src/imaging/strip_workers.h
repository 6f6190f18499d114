#pragma once
// imaging::detail::Workers: a few threads for the strips of one frame, owned by the strip
// encoder, which stops and joins them when it goes. The caller works too. Run returns when
// every job is done and no thread is still inside the batch. One Run at a time.
//
//   detail::Workers workers(3);
//   workers.Run(jobs.size(), [&](size_t job, size_t slot) { ... }, true);

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace imaging::detail {

class Workers {
 public:
  explicit Workers(int threads);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // The threads and the caller.
  [[nodiscard]] size_t Slots() const { return threads_.size() + 1; }

  // job(index, slot) for every index below count; slot 0 is the caller, others a thread
  // when `spread` (else the caller does them all).
  void Run(size_t count, const std::function<void(size_t, size_t)>& job, bool spread);

 private:
  void loop(size_t slot);
  void work(size_t slot);

  std::mutex mu_;
  std::condition_variable wake_, finished_;
  const std::function<void(size_t, size_t)>* job_ = nullptr;
  std::atomic<size_t> next_ = 0;
  size_t count_ = 0;  // written under mu_ before the batch is announced
  size_t done_ = 0;
  int active_ = 0;
  uint64_t generation_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;  // joined by the destructor
};

}  // namespace imaging::detail
