#include "desktop/x11/shm_image.h"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

#include "desktop/x11/connection.h"

namespace desktop::x11 {

base::Result<std::unique_ptr<ShmImage>> ShmImage::New(::Display* dpy, int width, int height) {
  if (width <= 0 || height <= 0 || width > 32768 || height > 32768)
    return base::Fail(base::Errorf("image size {}x{} out of range", width, height));
  std::unique_ptr<ShmImage> img(new ShmImage(dpy, width, height));
  int screen = DefaultScreen(dpy);
  Visual* visual = DefaultVisual(dpy, screen);
  int depth = DefaultDepth(dpy, screen);
  if (XShmQueryExtension(dpy)) {
    img->image_ = XShmCreateImage(dpy, visual, depth, ZPixmap, nullptr, &img->shm_, width, height);
    if (img->image_) {
      img->shm_.shmid = shmget(
          IPC_PRIVATE, static_cast<size_t>(img->image_->bytes_per_line) * height, IPC_CREAT | 0600);
      if (img->shm_.shmid >= 0) {
        img->shm_.shmaddr = img->image_->data =
            static_cast<char*>(shmat(img->shm_.shmid, nullptr, 0));
        // Marked for removal at once: it goes when both sides have detached, even after a crash.
        shmctl(img->shm_.shmid, IPC_RMID, nullptr);
        if (img->shm_.shmaddr != reinterpret_cast<char*>(-1)) {
          img->shm_.readOnly = False;
          if (XShmAttach(dpy, &img->shm_) && !TakeLastError()) {
            XSync(dpy, False);
            if (!TakeLastError()) img->shared_ = true;
          }
        }
      }
      if (!img->shared_) {
        if (img->shm_.shmaddr && img->shm_.shmaddr != reinterpret_cast<char*>(-1))
          shmdt(img->shm_.shmaddr);
        img->image_->data = nullptr;
        XDestroyImage(img->image_);
        img->image_ = nullptr;
        img->shm_ = {};
      }
    }
  }
  return img;
}

ShmImage::~ShmImage() {
  if (shared_) {
    XShmDetach(dpy_, &shm_);
    XSync(dpy_, False);
    image_->data = nullptr;
    XDestroyImage(image_);
    shmdt(shm_.shmaddr);
  } else if (image_) {
    XDestroyImage(image_);
  }
}

base::Result<void> ShmImage::Grab(::Drawable drawable, int x, int y) {
  if (shared_) {
    if (!XShmGetImage(dpy_, drawable, image_, x, y, AllPlanes) || TakeLastError())
      return base::Fail(base::Error("XShmGetImage failed"));
  } else {
    XImage* fresh = XGetImage(dpy_, drawable, x, y, width_, height_, AllPlanes, ZPixmap);
    TakeLastError();
    if (!fresh) return base::Fail(base::Error("XGetImage failed"));
    if (image_) XDestroyImage(image_);
    image_ = fresh;
  }
  if (image_->bits_per_pixel != 32 || image_->byte_order != LSBFirst)
    return base::Fail(
        base::Errorf("unsupported X pixel layout: {} bits per pixel", image_->bits_per_pixel));
  return base::Ok();
}

void ShmImage::CopyRows(uint8_t* out, size_t out_stride, int y0, int y1) const {
  const int from = std::max(y0, 0), to = std::min(y1, height_);
  if (from >= to) return;
  CopyOpaqueRows(image_->data + static_cast<size_t>(from) * image_->bytes_per_line,
                 static_cast<size_t>(image_->bytes_per_line), out + from * out_stride, out_stride,
                 width_, to - from);
}

}  // namespace desktop::x11
