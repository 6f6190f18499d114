#pragma once
// imaging::ImageView and imaging::Image: the pictures the scaler works on, always four
// bytes a pixel in the frame's order (blue, green, red, alpha), so that frames go to the
// resampler and the JPEG encoder without a conversion copy. Plain values, not
// synchronised; a view must not outlive the bytes it points at.
//
//   base::Result<imaging::ImageView> view = imaging::FrameView(*frame);
//   if (!view) return base::Fail(view.error());

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"
#include "capture/frame.h"

namespace imaging {

inline constexpr int kBytesPerPixel = 4;

// Width × Height pixels, row y starting at Pixels + y × Stride.
struct ImageView {
  int Width = 0;
  int Height = 0;
  int Stride = 0;
  const uint8_t* Pixels = nullptr;
};

// Frees an image's pixels and gives their bytes back to the budget of decoded pictures
// they were counted in (none for an image made with the constructor).
struct PixelsDeleter {
  size_t Counted = 0;
  void operator()(uint8_t* pixels) const noexcept;
};

// An image that owns its rows, packed (Stride = Width × 4). Move-only.
struct Image {
  int Width = 0;
  int Height = 0;
  std::unique_ptr<uint8_t[], PixelsDeleter> Pixels;

  Image() = default;
  // Allocates Width × Height pixels and leaves them unset: every user writes them all.
  Image(int width, int height);

  size_t Size() const { return size_t(Width) * size_t(Height) * kBytesPerPixel; }
  std::span<uint8_t> Bytes() { return {Pixels.get(), Size()}; }
  std::span<const uint8_t> Bytes() const { return {Pixels.get(), Size()}; }
  ImageView View() const { return {Width, Height, Width * kBytesPerPixel, Pixels.get()}; }
};

// An image like the constructor's whose pixel bytes count against `capBytes` for all
// such images alive together; none when that would pass it.
[[nodiscard]] std::optional<Image> CountedImage(int width, int height, int64_t capBytes);

// The frame's pixels as an image, after checking that they hold what the sizes promise:
// positive width and height, a stride of 0 (read as Width × 4) or at least Width × 4,
// and at least Stride × Height bytes. Nothing is copied.
[[nodiscard]] base::Result<ImageView> FrameView(const capture::Frame& frame);

}  // namespace imaging
