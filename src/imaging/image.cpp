/*
 * Makes the images the scaler uses and keeps one process-wide tally of the bytes that counted
 * images hold. CountedImage reserves its bytes in the tally with a compare-and-swap before
 * allocating, then stores the count in the pixels' deleter, which gives the bytes back when the
 * pixels are freed. FrameView checks a captured frame's sizes against its byte count and wraps the
 * bytes without copying.
 */
#include "imaging/image.h"

#include <atomic>

namespace imaging {
namespace {

// The bytes that counted images hold now, across the process.
std::atomic<int64_t> counted{0};

}  // namespace

void PixelsDeleter::operator()(uint8_t* pixels) const noexcept {
  delete[] pixels;
  if (Counted > 0) counted.fetch_sub(static_cast<int64_t>(Counted), std::memory_order_relaxed);
}

Image::Image(int width, int height)
    : Width(width),
      Height(height),
      Pixels(std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(width) *
                                                       static_cast<size_t>(height) * kBytesPerPixel)
                 .release()) {}

std::optional<Image> CountedImage(int width, int height, int64_t capBytes) {
  const int64_t bytes = int64_t{width} * height * kBytesPerPixel;
  int64_t held = counted.load(std::memory_order_relaxed);
  do {
    // The test is held > cap − bytes, so held + bytes is never formed past the cap: with a cap of
    // 512, 500 held and 16 asked, 500 > 496 refuses. A failed exchange reloads held, and the test
    // runs again.
    if (bytes > capBytes || held > capBytes - bytes) return std::nullopt;
  } while (!counted.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  Image image(width, height);
  image.Pixels.get_deleter().Counted = static_cast<size_t>(bytes);
  return image;
}

base::Result<ImageView> FrameView(const capture::Frame& frame) {
  if (frame.Width <= 0 || frame.Height <= 0) {
    return base::Fail(base::Errorf("invalid frame size {}x{}", frame.Width, frame.Height));
  }
  const int64_t rowBytes = int64_t{frame.Width} * kBytesPerPixel;
  if (rowBytes > INT32_MAX || frame.Stride < 0 || (frame.Stride != 0 && frame.Stride < rowBytes)) {
    return base::Fail(
        base::Errorf("invalid frame stride {} for width {}", frame.Stride, frame.Width));
  }
  const int stride = frame.Stride == 0 ? static_cast<int>(rowBytes) : frame.Stride;
  const int64_t need = int64_t{stride} * frame.Height;
  if (static_cast<int64_t>(frame.Pixels.size()) < need) {
    return base::Fail(
        base::Errorf("frame pixels too short: got {} bytes, need {}", frame.Pixels.size(), need));
  }
  return ImageView{frame.Width, frame.Height, stride, frame.Pixels.data()};
}

}  // namespace imaging
