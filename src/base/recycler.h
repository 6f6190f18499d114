#pragma once
// base::Recycler<T>: a few buffers kept for reuse. Take hands out a T, a kept one when there
// is one, whose memory comes back here when its last holder lets it go, so that a steady
// stream of messages does not allocate and fault in fresh pages for each of them. A T comes
// back as it was left (callers clear it); one that comes back after the recycler has gone,
// or finds `keep` already kept, is freed. Thread-safe; made with std::make_shared.
//
//   auto buffers = std::make_shared<base::Recycler<std::string>>(4);
//   auto b = buffers->Take([&](const std::string& s) { return s.capacity() >= n; });
//   b->clear();

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace base {

template <typename T>
class Recycler : public std::enable_shared_from_this<Recycler<T>> {
 public:
  explicit Recycler(std::size_t keep) : keep_(keep) {}

  // A kept T for which `suits` holds, else any kept one, else a new one.
  template <typename Suits>
  std::shared_ptr<T> Take(Suits suits) {
    std::unique_ptr<T> item;
    {
      std::lock_guard lock(mu_);
      // From the back: the most recently used first, and none moved up to fill the gap.
      auto it =
          std::find_if(free_.rbegin(), free_.rend(), [&](const auto& t) { return suits(*t); });
      if (it == free_.rend() && !free_.empty()) it = free_.rbegin();
      if (it != free_.rend()) item = takeAt(free_.rend() - it - 1);
    }
    return hand(std::move(item));
  }
  // The kept T for which `suits` holds that comes first by `before`, else the first of all
  // kept ones, else a new one. With sizes, the smallest that is large enough: a large one
  // is left for a large need, and the one that must grow is the least useful as it is.
  template <typename Suits, typename Before>
  std::shared_ptr<T> Take(Suits suits, Before before) {
    std::unique_ptr<T> item;
    {
      std::lock_guard lock(mu_);
      std::ptrdiff_t best = -1, first = -1;
      for (std::ptrdiff_t i = 0; i < std::ptrdiff_t(free_.size()); ++i) {
        const T& t = *free_[size_t(i)];
        if (first < 0 || before(t, *free_[size_t(first)])) first = i;
        if (suits(t) && (best < 0 || before(t, *free_[size_t(best)]))) best = i;
      }
      if (best < 0) best = first;
      if (best >= 0) item = takeAt(best);
    }
    return hand(std::move(item));
  }
  std::shared_ptr<T> Take() {
    return Take([](const T&) { return true; });
  }

  // How many to keep from now on (those kept beyond it go).
  void SetKeep(std::size_t keep) {
    std::lock_guard lock(mu_);
    keep_ = keep;
    if (free_.size() > keep_) free_.resize(keep_);
  }

 private:
  // Removes kept item i, the last one taking its place. Under mu_.
  std::unique_ptr<T> takeAt(std::ptrdiff_t i) {
    std::unique_ptr<T> item = std::move(free_[size_t(i)]);
    std::swap(free_[size_t(i)], free_.back());
    free_.pop_back();
    return item;
  }
  std::shared_ptr<T> hand(std::unique_ptr<T> item) {
    if (!item) item = std::make_unique<T>();
    return {item.release(), [weak = this->weak_from_this()](T* t) {
              std::unique_ptr<T> owned(t);
              if (auto self = weak.lock()) self->giveBack(std::move(owned));
            }};
  }
  void giveBack(std::unique_ptr<T> item) {
    std::lock_guard lock(mu_);
    if (free_.size() < keep_) free_.push_back(std::move(item));
  }

  std::mutex mu_;
  std::size_t keep_;
  std::vector<std::unique_ptr<T>> free_;
};

}  // namespace base
