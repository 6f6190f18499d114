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
