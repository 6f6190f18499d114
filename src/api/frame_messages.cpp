#include "api/frame_messages.h"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"

namespace api {
namespace {

template <typename T>
char* PutLittleEndian(char* out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) *out++ = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

}  // namespace

FrameMessage NewFrameMessage(const capture::Frame& frame, std::string imageB64) {
  return FrameMessage{
      .FrameNo = frame.FrameNo,
      .Width = frame.Width,
      .Height = frame.Height,
      .Timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                       frame.Timestamp.wall.time_since_epoch())
                       .count(),
      .ImageB64 = std::move(imageB64),
  };
}

std::string EncodeFrameMessage(const FrameMessage& message) {
  nlohmann::ordered_json j;
  j["type"] = message.Type;
  j["frame_no"] = message.FrameNo;
  j["width"] = message.Width;
  j["height"] = message.Height;
  j["timestamp"] = message.Timestamp;
  j["image_b64"] = message.ImageB64;
  return base::json::Dump(j);
}

void EncodeFrameMessageTo(const capture::Frame& frame, std::span<const uint8_t> jpeg,
                          std::string& out) {
  const FrameMessage m = NewFrameMessage(frame, {});
  char head[192];
  const size_t headSize = static_cast<size_t>(
      fmt::format_to_n(head, sizeof head,
                       R"({{"type":"{}","frame_no":{},"width":{},"height":{},"timestamp":{},)"
                       R"("image_b64":")",
                       m.Type, m.FrameNo, m.Width, m.Height, m.Timestamp)
          .out -
      head);
  const size_t total = headSize + base::Base64Size(jpeg.size()) + 2;
  out.resize_and_overwrite(total, [&](char* d, size_t) {
    std::memcpy(d, head, headSize);
    base::Base64EncodeTo(jpeg, d + headSize);
    d[total - 2] = '"';
    d[total - 1] = '}';
    return total;
  });
}

BinaryFrameMessage NewBinaryFrameMessage(const capture::Frame& frame,
                                         std::span<const uint8_t> jpeg) {
  return BinaryFrameMessage{
      .Width = static_cast<uint32_t>(frame.Width),
      .Height = static_cast<uint32_t>(frame.Height),
      .FrameNo = frame.FrameNo,
      .JPEG = jpeg,
  };
}

void WriteBinaryFrameHeader(const BinaryFrameMessage& message, char* out) {
  WriteBinaryFrameHeader(message.Width, message.Height, message.FrameNo, message.JPEG.size(), out);
}

void WriteBinaryFrameHeader(uint32_t width, uint32_t height, uint64_t frameNo, std::size_t jpegSize,
                            char* out) {
  out = PutLittleEndian(out, width);
  out = PutLittleEndian(out, height);
  out = PutLittleEndian(out, frameNo);
  PutLittleEndian(out, static_cast<uint32_t>(jpegSize));
}

std::string EncodeBinaryFrameMessage(const BinaryFrameMessage& message) {
  std::string out(BinaryFrameMessage::kHeaderSize, '\0');
  WriteBinaryFrameHeader(message, out.data());
  out.append(reinterpret_cast<const char*>(message.JPEG.data()), message.JPEG.size());
  return out;
}

}  // namespace api
