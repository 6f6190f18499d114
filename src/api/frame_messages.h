#pragma once
// The two messages of the frame streams. "/ws/frames" sends api::FrameMessage as JSON text
// (no trailing newline); "/ws/frames/binary" sends api::BinaryFrameMessage: a 20-byte
// little-endian header (width, height, frame number, JPEG length) and the JPEG, with no
// magic, version or padding. Plain values and functions, thread-safe.
//
//   std::string text = api::EncodeFrameMessage(api::NewFrameMessage(frame, b64));
//   std::string bin = api::EncodeBinaryFrameMessage(api::NewBinaryFrameMessage(frame, jpeg));

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "capture/frame.h"

namespace api {

struct FrameMessage {
  std::string Type = "frame";
  uint64_t FrameNo = 0;
  int Width = 0;
  int Height = 0;
  int64_t Timestamp = 0;  // the frame's record time, milliseconds since the Unix epoch
  std::string ImageB64;   // the JPEG, standard base64 with padding
};

// The message of `frame` carrying `imageB64`.
[[nodiscard]] FrameMessage NewFrameMessage(const capture::Frame& frame, std::string imageB64);

// {"type","frame_no","width","height","timestamp","image_b64"}, compact.
[[nodiscard]] std::string EncodeFrameMessage(const FrameMessage& message);
// EncodeFrameMessage(NewFrameMessage(frame, base64 of `jpeg`)), byte for byte, written into
// `out` in one pass: base64 needs no escaping, so it is encoded straight into its place.
void EncodeFrameMessageTo(const capture::Frame& frame, std::span<const uint8_t> jpeg,
                          std::string& out);

struct BinaryFrameMessage {
  static constexpr std::size_t kHeaderSize = 20;

  uint32_t Width = 0;
  uint32_t Height = 0;
  uint64_t FrameNo = 0;
  std::span<const uint8_t> JPEG;  // viewed, not owned
};

// The message of `frame` viewing `jpeg`.
[[nodiscard]] BinaryFrameMessage NewBinaryFrameMessage(const capture::Frame& frame,
                                                       std::span<const uint8_t> jpeg);

// The header and the JPEG in one buffer of exactly 20 + JPEG length bytes.
[[nodiscard]] std::string EncodeBinaryFrameMessage(const BinaryFrameMessage& message);
// Only the 20 header bytes, at `out` (the JPEG is looked at only for its length).
void WriteBinaryFrameHeader(const BinaryFrameMessage& message, char* out);
// The same from the header's values, for a JPEG held in pieces.
void WriteBinaryFrameHeader(uint32_t width, uint32_t height, uint64_t frameNo, std::size_t jpegSize,
                            char* out);

}  // namespace api
