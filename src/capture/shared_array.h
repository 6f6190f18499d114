#pragma once
// capture::SharedArray<T>: the values of a frame's field that the capture road writes once
// and then only shares: either the array's own values (built by hand, read back from shared
// memory) or a read-only view of values that `owner` keeps alive and unchanged (a capture
// buffer, a stream's change numbers). Writing through the non-const accessors first makes
// shared values the array's own (a copy), so values that others hold are never changed.
// Copying shares a view and copies own values. Not thread-safe; a published frame's arrays
// are only read.

#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace capture {

template <typename T>
class SharedArray {
 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  SharedArray() = default;
  SharedArray(std::vector<T> values) : own_(std::move(values)) {  // NOLINT: values are an array
    adoptOwn();
  }
  // `size` values at `data`, kept valid and unchanged by `owner`.
  SharedArray(std::shared_ptr<const void> owner, const T* data, size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}
  SharedArray(const SharedArray& other) : own_(other.own_), owner_(other.owner_) {
    if (owner_)
      view(other);
    else
      adoptOwn();
  }
  SharedArray(SharedArray&& other) noexcept
      : own_(std::move(other.own_)), owner_(std::move(other.owner_)) {
    if (owner_)
      view(other);
    else
      adoptOwn();
    other.own_.clear();
    other.data_ = nullptr;
    other.size_ = 0;
  }
  SharedArray& operator=(SharedArray other) noexcept {
    own_ = std::move(other.own_);
    owner_ = std::move(other.owner_);
    if (owner_)
      view(other);
    else
      adoptOwn();
    return *this;
  }
  ~SharedArray() = default;

  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  const T& operator[](size_t i) const { return data_[i]; }
  // Whether the values are a view of an array held elsewhere.
  bool Shared() const { return owner_ != nullptr; }
  // What keeps a view's values valid and unchanged, for a reader that holds on to them past
  // this array's life; null for the array's own values.
  const std::shared_ptr<const void>& Owner() const { return owner_; }

  // For a frame being built, before it is published.
  T* data() {
    makeOwn();
    return own_.data();
  }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  T& operator[](size_t i) { return data()[i]; }
  void assign(size_t n, const T& value) {
    own_.assign(n, value);
    adoptOwn();
  }
  template <typename It>
  void assign(It first, It last) {
    own_.assign(first, last);
    adoptOwn();
  }
  void resize(size_t n) {
    makeOwn();
    own_.resize(n);
    adoptOwn();
  }
  void clear() {
    own_.clear();
    adoptOwn();
  }

  bool operator==(const SharedArray& other) const { return equal(other.data_, other.size_); }
  bool operator==(const std::vector<T>& other) const { return equal(other.data(), other.size()); }

 private:
  void view(const SharedArray& other) {
    data_ = other.data_;
    size_ = other.size_;
  }
  bool equal(const T* data, size_t size) const {
    return size_ == size && (size_ == 0 || std::memcmp(data_, data, size_ * sizeof(T)) == 0);
  }
  void makeOwn() {
    if (!owner_) return;
    own_.assign(data_, data_ + size_);
    adoptOwn();
  }
  void adoptOwn() {
    owner_.reset();
    data_ = own_.data();
    size_ = own_.size();
  }

  std::vector<T> own_;
  std::shared_ptr<const void> owner_;
  const T* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace capture
