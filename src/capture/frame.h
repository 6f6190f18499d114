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
#include "capture/shared_array.h"

namespace capture {

// The pixel bytes of a frame: a view of the capture buffer, or bytes of its own.
using PixelBytes = SharedArray<uint8_t>;
// Change numbers of rows or tiles: the capture stream's own, shared, or numbers of its own.
using Versions = SharedArray<uint64_t>;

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
  Versions RowVersions;
  // The same at the grain of 16×16 tiles (one MCU at 4:2:0), row by row:
  // (Height + 15) / 16 rows of (Width + 15) / 16 numbers. Empty when not known: fall back to
  // RowVersions.
  Versions TileVersions;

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
