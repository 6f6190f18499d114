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
      if (it != free_.rend()) {
        item = std::move(*it);
        std::swap(*it, free_.back());
        free_.pop_back();
      }
    }
    if (!item) item = std::make_unique<T>();
    return {item.release(), [weak = this->weak_from_this()](T* t) {
              std::unique_ptr<T> owned(t);
              if (auto self = weak.lock()) self->giveBack(std::move(owned));
            }};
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
  void giveBack(std::unique_ptr<T> item) {
    std::lock_guard lock(mu_);
    if (free_.size() < keep_) free_.push_back(std::move(item));
  }

  std::mutex mu_;
  std::size_t keep_;
  std::vector<std::unique_ptr<T>> free_;
};

}  // namespace base
