#pragma once
// capture::Frame: one captured screen image, and the settings a capturer is built with.
// A frame is made once by a capture thread and published as a FramePtr; from then on
// the newest-frame slot and every subscriber share it and nobody changes it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace capture {

// The pixel bytes of a frame: either its own (a frame built by hand, a frame read back from
// shared memory) or a read-only view of a capture buffer that `owner` keeps alive, so that
// a frame's pixels are written once, by the capture road, and then only shared. Writing
// through the non-const accessors first makes shared bytes the frame's own (a copy), so a
// buffer that others hold is never changed. Copying shares a view and copies own bytes.
class PixelBytes {
 public:
  using value_type = uint8_t;
  using iterator = uint8_t*;
  using const_iterator = const uint8_t*;

  PixelBytes() = default;
  PixelBytes(std::vector<uint8_t> bytes);  // NOLINT: a vector of bytes is pixel bytes
  // `size` bytes at `data`, kept valid and unchanged by `owner`.
  PixelBytes(std::shared_ptr<const void> owner, const uint8_t* data, size_t size);
  PixelBytes(const PixelBytes& other);
  PixelBytes(PixelBytes&& other) noexcept;
  PixelBytes& operator=(PixelBytes other) noexcept;
  ~PixelBytes() = default;

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  const uint8_t& operator[](size_t i) const { return data_[i]; }
  // Whether the bytes are a view of a buffer held elsewhere.
  bool Shared() const { return owner_ != nullptr; }

  // For a frame being built, before it is published.
  uint8_t* data();
  uint8_t* begin() { return data(); }
  uint8_t* end() { return data() + size_; }
  uint8_t& operator[](size_t i) { return data()[i]; }
  void assign(size_t n, uint8_t value);
  template <typename It>
  void assign(It first, It last) {
    own_.assign(first, last);
    adoptOwn();
  }
  void resize(size_t n);

  bool operator==(const PixelBytes& other) const;

 private:
  void makeOwn();
  void adoptOwn();

  std::vector<uint8_t> own_;
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

struct Frame {
  int Width = 0;
  int Height = 0;
  // Bytes per row, at least Width × 4; readers take 0 as Width × 4.
  int Stride = 0;
  int Channels = 4;
  // Stride × Height bytes, rows from the top, each pixel blue, green, red, alpha.
  PixelBytes Pixels;
  // When the record was made, right after its pixels were copied.
  base::Time Timestamp;
  uint64_t FrameNo = 0;
  // For each row, the number of the frame in which it last changed, so that a reader that
  // skipped frames still knows which rows differ from a frame it saw: a row is unchanged
  // since frame n when its number is at most n. Empty when not known: every row counts as
  // changed.
  std::vector<uint64_t> RowVersions;
  // The same at the grain of 16×16 tiles (one MCU at 4:2:0), row by row:
  // (Height + 15) / 16 rows of (Width + 15) / 16 numbers. Empty when not known: fall back to
  // RowVersions.
  std::vector<uint64_t> TileVersions;

  // Width × Height × Channels.
  int64_t DataSize() const { return int64_t{Width} * Height * Channels; }
  // "Frame#7 1920x1080@4ch (8294400 bytes)".
  std::string String() const;
};

using FramePtr = std::shared_ptr<const Frame>;

// A capture rectangle in global display coordinates (read by the CoreGraphics backend).
struct Region {
  int X = 0;
  int Y = 0;
  int Width = 0;
  int Height = 0;
};

// The name of a backend; anything other than exactly BackendCG selects ScreenCaptureKit.
using CaptureBackend = std::string;
inline constexpr std::string_view BackendSCK = "sck";
inline constexpr std::string_view BackendCG = "cg";

struct CaptureConfig {
  CaptureBackend Backend;
  // Set by Start.
  int FPS = 0;
  // 0 selects the default display.
  uint32_t DisplayID = 0;
  // Read by no backend.
  double ScaleFactor = 0;
  std::optional<capture::Region> Region;
  bool IncludeCursor = false;
};

// Backend "sck", FPS 0, DisplayID 0, ScaleFactor 0, no Region, IncludeCursor true.
[[nodiscard]] CaptureConfig DefaultConfig();

}  // namespace capture
