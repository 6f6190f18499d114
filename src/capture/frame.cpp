#include "capture/frame.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace capture {

PixelBytes::PixelBytes(std::vector<uint8_t> bytes) : own_(std::move(bytes)) { adoptOwn(); }

PixelBytes::PixelBytes(std::shared_ptr<const void> owner, const uint8_t* data, size_t size)
    : owner_(std::move(owner)), data_(data), size_(size) {}

PixelBytes::PixelBytes(const PixelBytes& other) : own_(other.own_), owner_(other.owner_) {
  if (owner_) {
    data_ = other.data_;
    size_ = other.size_;
  } else {
    adoptOwn();
  }
}

PixelBytes::PixelBytes(PixelBytes&& other) noexcept
    : own_(std::move(other.own_)), owner_(std::move(other.owner_)) {
  if (owner_) {
    data_ = other.data_;
    size_ = other.size_;
  } else {
    adoptOwn();
  }
  other.own_.clear();
  other.data_ = nullptr;
  other.size_ = 0;
}

PixelBytes& PixelBytes::operator=(PixelBytes other) noexcept {
  own_ = std::move(other.own_);
  owner_ = std::move(other.owner_);
  if (owner_) {
    data_ = other.data_;
    size_ = other.size_;
  } else {
    adoptOwn();
  }
  return *this;
}

uint8_t* PixelBytes::data() {
  makeOwn();
  return own_.data();
}

void PixelBytes::assign(size_t n, uint8_t value) {
  own_.assign(n, value);
  adoptOwn();
}

void PixelBytes::resize(size_t n) {
  makeOwn();
  own_.resize(n);
  adoptOwn();
}

bool PixelBytes::operator==(const PixelBytes& other) const {
  return size_ == other.size_ && (size_ == 0 || std::memcmp(data_, other.data_, size_) == 0);
}

void PixelBytes::makeOwn() {
  if (!owner_) return;
  own_.assign(data_, data_ + size_);
  adoptOwn();
}

void PixelBytes::adoptOwn() {
  owner_.reset();
  data_ = own_.data();
  size_ = own_.size();
}

std::string Frame::String() const {
  return fmt::format("Frame#{} {}x{}@{}ch ({} bytes)", FrameNo, Width, Height, Channels,
                     DataSize());
}

CaptureConfig DefaultConfig() {
  CaptureConfig config;
  config.Backend = CaptureBackend(BackendSCK);
  config.IncludeCursor = true;
  return config;
}

}  // namespace capture
