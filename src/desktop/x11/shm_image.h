#pragma once
// desktop::x11::ShmImage: a shared-memory XImage that the X server fills with a
// rectangle of a drawable (MIT-SHM), with a plain XGetImage fallback where the extension
// is missing. CopyTo makes the one copy of a sample: BGRA with alpha set to 255, since
// X leaves the fourth byte undefined. Used by one thread.

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.h"

namespace desktop::x11 {

// Copies `rows` rows of `width` pixels and makes every pixel opaque (X leaves the fourth
// byte undefined). One pass the compiler vectorises.
inline void CopyOpaqueRows(const char* src, size_t src_stride, uint8_t* dst, size_t dst_stride,
                           int width, int rows) {
  for (int r = 0; r < rows; ++r) {
    const auto* __restrict from =
        reinterpret_cast<const uint32_t*>(src + static_cast<size_t>(r) * src_stride);
    auto* __restrict to = reinterpret_cast<uint32_t*>(dst + static_cast<size_t>(r) * dst_stride);
    for (int i = 0; i < width; ++i) to[i] = from[i] | 0xFF000000u;
  }
}

class ShmImage {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<ShmImage>> New(::Display* dpy, int width,
                                                                   int height);
  ~ShmImage();
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;

  int Width() const { return width_; }
  int Height() const { return height_; }
  bool Shared() const { return shared_; }

  // Fills the image from (x, y) of `drawable`.
  [[nodiscard]] base::Result<void> Grab(::Drawable drawable, int x, int y);
  // Copies the grabbed pixels into `out` (rows `out_stride` apart), alpha 255.
  void CopyTo(uint8_t* out, size_t out_stride) const { CopyRows(out, out_stride, 0, height_); }
  // The same for rows [y0, y1) only: the other rows of `out` are left as they are.
  void CopyRows(uint8_t* out, size_t out_stride, int y0, int y1) const;

 private:
  ShmImage(::Display* dpy, int width, int height) : dpy_(dpy), width_(width), height_(height) {}

  ::Display* dpy_;
  int width_;
  int height_;
  bool shared_ = false;
  XShmSegmentInfo shm_{};
  XImage* image_ = nullptr;
};

}  // namespace desktop::x11
