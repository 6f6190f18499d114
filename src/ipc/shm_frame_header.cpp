#include "ipc/shm_frame_header.h"

namespace ipc {
namespace {

template <typename T>
void put(uint8_t* out, T v) {
  for (unsigned i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

template <typename T>
T get(const uint8_t* in) {
  T v = 0;
  for (unsigned i = 0; i < sizeof(T); ++i) v |= static_cast<T>(in[i]) << (8 * i);
  return v;
}

}  // namespace

void EncodeHeader(const ShmFrameHeader& h, uint8_t* out) {
  put(out + 0, h.Width);
  put(out + 4, h.Height);
  put(out + 8, h.Channels);
  put(out + 12, h.FrameNo);
  put(out + 20, h.TimestampNs);
  put(out + 28, h.DataSize);
}

ShmFrameHeader DecodeHeader(const uint8_t* in) {
  ShmFrameHeader h;
  h.Width = get<uint32_t>(in + 0);
  h.Height = get<uint32_t>(in + 4);
  h.Channels = get<uint32_t>(in + 8);
  h.FrameNo = get<uint64_t>(in + 12);
  h.TimestampNs = get<uint64_t>(in + 20);
  h.DataSize = get<uint32_t>(in + 28);
  return h;
}

}  // namespace ipc
