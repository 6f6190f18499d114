#include "api/frame_encoder.h"

#include <algorithm>
#include <map>
#include <utility>

#include "api/frame_messages.h"
#include "base/base64.h"
#include "base/once_value.h"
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

struct FrameEncoder::Entry {
  explicit Entry(const capture::FramePtr& f) : frame(f) {}

  bool Holds(const capture::FramePtr& f) const {
    return !frame.owner_before(f) && !f.owner_before(frame);
  }

  // Not a strong reference: an entry must not keep a frame's pixels alive.
  const std::weak_ptr<const capture::Frame> frame;
  std::map<int, std::shared_ptr<base::OnceValue<std::vector<uint8_t>>>>
      jpegs;  // under the encoder's mu_
  base::OnceValue<std::vector<uint8_t>> stream;
  base::OnceValue<std::string> text;
  base::OnceValue<BinaryStreamMessage> binary;
};

BinaryStreamMessage::BinaryStreamMessage(const capture::Frame& frame, imaging::JPEGPieces jpeg)
    : jpeg_(std::move(jpeg)) {
  const BinaryFrameMessage values = NewBinaryFrameMessage(frame, {});
  WriteBinaryFrameHeader(values.Width, values.Height, values.FrameNo, jpeg_.Size, header_.data());
  parts_.reserve(jpeg_.Parts.size() + 1);
  parts_.emplace_back(reinterpret_cast<const uint8_t*>(header_.data()), header_.size());
  for (const auto& part : jpeg_.Parts) parts_.emplace_back(part->data(), part->size());
}

std::string BinaryStreamMessage::Bytes() const {
  std::string bytes;
  bytes.reserve(Size());
  for (const auto part : parts_)
    bytes.append(reinterpret_cast<const char*>(part.data()), part.size());
  return bytes;
}

FrameEncoder::FrameEncoder()
    : buffers_(std::make_shared<base::Recycler<std::string>>(4)),
      jpegBuffers_(std::make_shared<base::Recycler<std::vector<uint8_t>>>(4)) {}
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
  std::shared_ptr<base::OnceValue<std::vector<uint8_t>>> slot;
  {
    std::lock_guard lock(mu_);
    entry = entryOf(frame);
    auto& s = entry->jpegs[quality];
    if (!s) s = std::make_shared<base::OnceValue<std::vector<uint8_t>>>();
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
  return entry->stream.Get([&]() -> base::Result<std::shared_ptr<std::vector<uint8_t>>> {
    auto pieces = encodeStream(frame);
    if (!pieces) return base::Fail(pieces.error());
    const std::size_t size = pieces->Size;
    auto jpeg =
        jpegBuffers_->Take([&](const std::vector<uint8_t>& b) { return b.capacity() >= size; });
    // Room to spare: the next frames' JPEGs, a little larger, fit without another buffer.
    if (jpeg->capacity() < size) jpeg->reserve(size + size / 4);
    pieces->JoinTo(*jpeg);
    return jpeg;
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
    const std::size_t size = base::Base64Size((*jpeg)->size()) + 160;
    auto message = buffers_->Take([&](const std::string& b) { return b.capacity() >= size; });
    message->clear();
    EncodeFrameMessageTo(*frame, **jpeg, *message);
    return message;
  });
}

base::Result<FrameEncoder::BinaryMessageParts> FrameEncoder::BinaryMessage(
    const capture::FramePtr& frame) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    entry = entryOf(frame);
  }
  return entry->binary.Get([&]() -> base::Result<std::shared_ptr<BinaryStreamMessage>> {
    auto pieces = encodeStream(frame);
    if (!pieces) return base::Fail(pieces.error());
    return std::make_shared<BinaryStreamMessage>(*frame, *std::move(pieces));
  });
}

base::Result<imaging::JPEGPieces> FrameEncoder::encodeStream(const capture::FramePtr& frame) {
  auto view = imaging::FrameView(*frame);
  if (!view) return base::Fail(view.error());
  std::lock_guard lock(stripsMu_);
  // Tile numbers where the capture road knows them, else those of whole rows.
  if (!frame->TileVersions.empty()) return strips_.EncodeTilesPieces(*view, frame->TileVersions);
  return strips_.EncodePieces(*view, frame->RowVersions);
}

std::size_t FrameEncoder::Size() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::ranges::count_if(entries_, [](const auto& e) { return !e->frame.expired(); }));
}

}  // namespace api
