#pragma once
// ipc::ShmFrameHeader: the 32 bytes in front of the pixels in the shared region, a
// format shared with programs outside this system. Little-endian, no alignment gaps:
//
//   0 width u32 | 4 height u32 | 8 channels u32 | 12 frame number u64
//   20 time of writing, Unix ns u64 | 28 data size u32 | 32 pixels ...

#include <cstdint>

namespace ipc {

inline constexpr int HeaderSize = 32;

struct ShmFrameHeader {
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint32_t Channels = 0;
  uint64_t FrameNo = 0;
  uint64_t TimestampNs = 0;
  uint32_t DataSize = 0;
  friend bool operator==(const ShmFrameHeader&, const ShmFrameHeader&) = default;
};

// Writes the header into out[0..32) / reads it from in[0..32), byte by byte, whatever
// the host's byte order and the address's alignment.
void EncodeHeader(const ShmFrameHeader& header, uint8_t* out);
[[nodiscard]] ShmFrameHeader DecodeHeader(const uint8_t* in);

}  // namespace ipc
