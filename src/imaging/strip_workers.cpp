#include "imaging/strip_workers.h"

#include "base/thread.h"

namespace imaging::detail {

Workers::Workers(int threads) {
  // A thread that cannot start leaves its strips to the others (Slots() counts those started).
  for (int i = 0; i < threads; ++i) {
    auto t =
        base::StartThread("jpeg strips", [this, slot = static_cast<size_t>(i) + 1] { loop(slot); });
    if (!t) break;
    threads_.push_back(*std::move(t));
  }
}

Workers::~Workers() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void Workers::Run(size_t count, const std::function<void(size_t, size_t)>& job, bool spread) {
  if (threads_.empty() || count <= 1 || !spread) {
    for (size_t i = 0; i < count; ++i) job(i, 0);
    return;
  }
  {
    std::lock_guard lock(mu_);
    job_ = &job;
    count_ = count;
    next_ = 0;
    done_ = 0;
    ++generation_;
  }
  wake_.notify_all();
  work(0);
  std::unique_lock lock(mu_);
  finished_.wait(lock, [&] { return done_ == count_ && active_ == 0; });
  job_ = nullptr;
}

void Workers::loop(size_t slot) {
  uint64_t seen = 0;
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
    if (stop_) return;
    seen = generation_;
    ++active_;
    lock.unlock();
    work(slot);
    lock.lock();
    // The caller is woken once, by whoever ends the batch: not by every thread leaving it.
    if (--active_ == 0 && done_ == count_) finished_.notify_one();
  }
}

void Workers::work(size_t slot) {
  while (true) {
    const size_t i = next_.fetch_add(1);
    if (i >= count_) return;
    (*job_)(i, slot);
    std::lock_guard lock(mu_);
    if (++done_ == count_ && active_ == 0) finished_.notify_one();
  }
}

}  // namespace imaging::detail
