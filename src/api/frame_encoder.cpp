#include "api/frame_encoder.h"

#include <algorithm>
#include <map>
#include <optional>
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

// One value made by the first caller of Get; callers meanwhile wait on the lock.
template <typename T>
class Once {
 public:
  template <typename Make>
  base::Result<std::shared_ptr<const T>> Get(Make make) {
    std::lock_guard lock(mu_);
    if (!value_) {
      auto made = make();
      if (made) {
        value_.emplace(std::make_shared<const T>(std::move(*made)));
      } else {
        value_.emplace(base::Fail(std::move(made).error()));
      }
    }
    return *value_;
  }

 private:
  std::mutex mu_;
  std::optional<base::Result<std::shared_ptr<const T>>> value_;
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

FrameEncoder::FrameEncoder() = default;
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
  return entry->text.Get([&]() -> base::Result<std::string> {
    auto jpeg = StreamJPEG(frame);
    if (!jpeg) return base::Fail(jpeg.error());
    return EncodeFrameMessage(NewFrameMessage(*frame, base::Base64Encode(**jpeg)));
  });
}

base::Result<FrameEncoder::MessageBytes> FrameEncoder::BinaryMessage(
    const capture::FramePtr& frame) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    entry = entryOf(frame);
  }
  return entry->binary.Get([&]() -> base::Result<std::string> {
    auto jpeg = StreamJPEG(frame);
    if (!jpeg) return base::Fail(jpeg.error());
    return EncodeBinaryFrameMessage(NewBinaryFrameMessage(*frame, **jpeg));
  });
}

std::size_t FrameEncoder::Size() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::ranges::count_if(entries_, [](const auto& e) { return !e->frame.expired(); }));
}

}  // namespace api
