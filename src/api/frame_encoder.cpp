#include "api/frame_encoder.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>

#include "api/frame_messages.h"
#include "base/base64.h"
#include "imaging/image.h"
#include "imaging/jpeg.h"

namespace api {

base::Result<std::vector<uint8_t>> frameToJPEG(const capture::Frame& frame, int quality) {
  auto view = imaging::FrameView(frame);
  if (!view) return base::Fail(view.error());
  return imaging::encodeJPEG(*view, quality);
}

base::Result<std::string> frameToJPEGBase64(const capture::Frame& frame, int quality) {
  auto jpeg = frameToJPEG(frame, quality);
  if (!jpeg) return base::Fail(jpeg.error());
  return base::Base64Encode(*jpeg);
}

namespace {

// One value made by the first caller of Get. Callers meanwhile sleep until it is there and
// are all woken at once: on a lock they would be handed on one by one, a chain of wake-ups
// as long as the number of stream clients.
template <typename T>
class Once {
 public:
  // `make` gives the value, or the shared value itself.
  template <typename Make>
  base::Result<std::shared_ptr<const T>> Get(Make make) {
    for (int s = state_.load(std::memory_order_acquire); s != kDone;
         s = state_.load(std::memory_order_acquire)) {
      if (s == kEmpty) {
        if (state_.compare_exchange_strong(s, kBusy, std::memory_order_acquire)) {
          set(make);
          break;
        }
      } else if (s == kWaited || state_.compare_exchange_strong(s, kWaited)) {
        // Straight to the kernel: std::atomic's wait spins and yields first, which cost
        // more CPU than it saved here (an encoding takes milliseconds).
        (void)::syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, kWaited, nullptr, nullptr, 0);
      }
    }
    return *value_;
  }

 private:
  enum : int { kEmpty, kBusy, kWaited /* busy, and someone sleeps on it */, kDone };

  template <typename Make>
  void set(Make& make) {
    // Should `make` throw, the next caller tries again.
    struct Release {
      std::atomic<int>& state;
      int to = kEmpty;
      ~Release() {
        if (state.exchange(to, std::memory_order_acq_rel) == kWaited)
          (void)::syscall(SYS_futex, &state, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
      }
    } release{state_};
    auto made = make();
    if (!made) {
      value_.emplace(base::Fail(std::move(made).error()));
    } else if constexpr (std::is_same_v<std::decay_t<decltype(*made)>, T>) {
      value_.emplace(std::make_shared<const T>(std::move(*made)));
    } else {
      value_.emplace(std::shared_ptr<const T>(std::move(*made)));
    }
    release.to = kDone;
  }

  std::atomic<int> state_{kEmpty};  // the futex word
  static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
  std::optional<base::Result<std::shared_ptr<const T>>> value_;  // written once, before kDone
};

}  // namespace

struct FrameEncoder::Entry {
  explicit Entry(const capture::FramePtr& f) : frame(f) {}

  bool Holds(const capture::FramePtr& f) const {
    return !frame.owner_before(f) && !f.owner_before(frame);
  }

  // Not a strong reference: an entry must not keep a frame's pixels alive.
  const std::weak_ptr<const capture::Frame> frame;
  std::map<int, std::shared_ptr<Once<std::vector<uint8_t>>>> jpegs;  // under the encoder's mu_
  Once<std::vector<uint8_t>> stream;
  Once<std::string> text;
  Once<std::string> binary;
};

// Message buffers for reuse: a message's memory comes back here when its last holder lets
// it go, so that a steady stream does not fault fresh pages in for every frame. Keeps a few;
// a buffer that comes back after the encoder has gone is freed. Thread-safe.
class FrameEncoder::Buffers : public std::enable_shared_from_this<Buffers> {
 public:
  static constexpr std::size_t kKeep = 4;

  // An empty buffer, with room for `size` bytes when a kept one has it.
  std::shared_ptr<std::string> Take(std::size_t size) {
    std::unique_ptr<std::string> buffer;
    {
      std::lock_guard lock(mu_);
      auto roomy =
          std::ranges::find_if(free_, [&](const auto& b) { return b->capacity() >= size; });
      if (roomy == free_.end() && !free_.empty()) roomy = free_.begin();
      if (roomy != free_.end()) {
        buffer = std::move(*roomy);
        free_.erase(roomy);
      }
    }
    if (!buffer) buffer = std::make_unique<std::string>();
    return {buffer.release(), [weak = weak_from_this()](std::string* b) {
              std::unique_ptr<std::string> owned(b);
              if (auto self = weak.lock()) self->giveBack(std::move(owned));
            }};
  }

 private:
  void giveBack(std::unique_ptr<std::string> buffer) {
    buffer->clear();
    std::lock_guard lock(mu_);
    if (free_.size() < kKeep) free_.push_back(std::move(buffer));
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<std::string>> free_;
};

FrameEncoder::FrameEncoder() : buffers_(std::make_shared<Buffers>()) {}
FrameEncoder::~FrameEncoder() = default;

std::shared_ptr<FrameEncoder::Entry> FrameEncoder::entryOf(const capture::FramePtr& frame) {
  std::erase_if(entries_, [](const auto& e) { return e->frame.expired(); });
  for (const auto& e : entries_)
    if (e->Holds(frame)) return e;
  if (entries_.size() >= kMaxFrames) entries_.erase(entries_.begin());
  return entries_.emplace_back(std::make_shared<Entry>(frame));
}

base::Result<FrameEncoder::JPEGBytes> FrameEncoder::JPEG(const capture::FramePtr& frame,
                                                         int quality) {
  quality = std::clamp(quality, 1, 100);
  std::shared_ptr<Entry> entry;
  std::shared_ptr<Once<std::vector<uint8_t>>> slot;
  {
    std::lock_guard lock(mu_);
    entry = entryOf(frame);
    auto& s = entry->jpegs[quality];
    if (!s) s = std::make_shared<Once<std::vector<uint8_t>>>();
    slot = s;
  }
  return slot->Get([&] { return frameToJPEG(*frame, quality); });
}

base::Result<FrameEncoder::JPEGBytes> FrameEncoder::StreamJPEG(const capture::FramePtr& frame) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    entry = entryOf(frame);
  }
  return entry->stream.Get([&]() -> base::Result<std::vector<uint8_t>> {
    auto view = imaging::FrameView(*frame);
    if (!view) return base::Fail(view.error());
    std::lock_guard lock(stripsMu_);
    return strips_.Encode(*view, frame->RowVersions);
  });
}

base::Result<FrameEncoder::MessageBytes> FrameEncoder::TextMessage(const capture::FramePtr& frame) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    entry = entryOf(frame);
  }
  return entry->text.Get([&]() -> base::Result<std::shared_ptr<std::string>> {
    auto jpeg = StreamJPEG(frame);
    if (!jpeg) return base::Fail(jpeg.error());
    auto message = buffers_->Take(base::Base64Size((*jpeg)->size()) + 160);
    EncodeFrameMessageTo(*frame, **jpeg, *message);
    return message;
  });
}

base::Result<FrameEncoder::MessageBytes> FrameEncoder::BinaryMessage(
    const capture::FramePtr& frame) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    entry = entryOf(frame);
  }
  // The strips are assembled straight behind the header: the JPEG is not copied again.
  return entry->binary.Get([&]() -> base::Result<std::shared_ptr<std::string>> {
    auto view = imaging::FrameView(*frame);
    if (!view) return base::Fail(view.error());
    auto message = buffers_->Take(BinaryFrameMessage::kHeaderSize + frame->DataSize() / 10);
    std::lock_guard lock(stripsMu_);
    PELKO_RETURN_IF_ERROR(strips_.EncodeTo(*view, frame->RowVersions, [&](size_t size) {
      const size_t total = BinaryFrameMessage::kHeaderSize + size;
      // Not the lambda's size argument: g++ 12's library may pass the capacity there.
      message->resize_and_overwrite(total, [total](char*, size_t) { return total; });
      auto* jpeg = reinterpret_cast<uint8_t*>(message->data()) + BinaryFrameMessage::kHeaderSize;
      WriteBinaryFrameHeader(NewBinaryFrameMessage(*frame, {jpeg, size}), message->data());
      return jpeg;
    }));
    return message;
  });
}

std::size_t FrameEncoder::Size() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::ranges::count_if(entries_, [](const auto& e) { return !e->frame.expired(); }));
}

}  // namespace api
