#include "imaging/image.h"

namespace imaging {

Image::Image(int width, int height)
    : Width(width),
      Height(height),
      Pixels(std::make_unique_for_overwrite<uint8_t[]>(
          static_cast<size_t>(width) * static_cast<size_t>(height) * kBytesPerPixel)) {}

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
