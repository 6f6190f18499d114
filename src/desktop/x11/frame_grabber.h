#pragma once
// desktop::x11::FrameGrabber: has the X server write rows of a drawable straight into the
// pooled buffers of a stream. With MIT-SHM each buffer is a shared-memory segment that the
// server is given once. Where the server also makes pixmaps of shared memory and has
// RENDER, each buffer is a 32-bit pixmap too, and a grab composites the fresh columns of
// each band into it: one pass of the server writes them in place, opaque (RENDER fills in
// the alpha that a 24-bit screen lacks), and one round trip ends the lot; nothing is
// touched on our side. Otherwise a grab is one XShmGetImage a band of rows, into the buffer
// at the band's place, after which alpha is set to 255 (X leaves the fourth byte undefined);
// a band whose fresh columns are a small share of its width is written by the server into
// a scratch segment instead, and those columns alone are copied into the buffer (with
// alpha). Without MIT-SHM, XGetImage of the fresh columns and one copy a band. Segments
// whose buffers have gone are taken back from the server at the next grab. Used by one
// thread, the owner of the connection; the buffers may be let go of on any thread.

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrender.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "desktop/change_tracker.h"
#include "desktop/sample_pool.h"
#include "desktop/stream.h"

namespace desktop::x11 {

class FrameGrabber {
 public:
  // For pictures of `width` × `height` pixels; says in one log line when MIT-SHM is missing.
  [[nodiscard]] static base::Result<std::unique_ptr<FrameGrabber>> New(::Display* dpy, int width,
                                                                       int height);
  ~FrameGrabber();
  FrameGrabber(const FrameGrabber&) = delete;
  FrameGrabber& operator=(const FrameGrabber&) = delete;

  int Width() const { return width_; }
  int Height() const { return height_; }
  size_t Stride() const { return static_cast<size_t>(width_) * 4; }
  bool Shared() const { return shared_; }
  // Whether grabs are composited by RENDER into shared pixmaps.
  bool Rendered() const { return rendered_; }

  // The memory of the pool's buffers: shared-memory segments when the server takes them.
  [[nodiscard]] AllocateSampleMemory Allocator() const;

  using ColumnSpan = desktop::ColumnSpan;
  // The columns of a band of rows that must be fresh; the others may keep what they hold.
  using Columns = std::function<ColumnSpan(RowSpan band)>;

  // Fills `rows` of `buffer` (Stride() × Height() bytes) with the drawable's pixels from
  // (x, y + row), alpha 255, at least in the columns `columns` gives for each band (all
  // of them when it is empty); the other pixels are left as they are.
  [[nodiscard]] base::Result<void> Grab(::Drawable drawable, int x, int y, SampleBuffer& buffer,
                                        std::span<const RowSpan> rows,
                                        const Columns& columns = nullptr);

  // The bands that cover `rows` in few server round trips: runs closer than a few rows are
  // grabbed as one, and there are at most kMaxBands.
  static constexpr size_t kMaxBands = 4;
  [[nodiscard]] static std::vector<RowSpan> Bands(std::span<const RowSpan> rows, size_t stride);

 private:
  // A segment the server has been given, while its buffer lives, and the picture of the
  // buffer as a pixmap when grabs are rendered.
  struct Attached {
    std::weak_ptr<SampleMemory> memory;
    XShmSegmentInfo info{};
    Pixmap pixmap = 0;
    Picture picture = 0;
  };
  FrameGrabber(::Display* dpy, int width, int height) : dpy_(dpy), width_(width), height_(height) {}
  // The server's handle of the buffer's segment, attached now if it was not yet; nothing
  // when the buffer is not shared memory or the server refused it.
  Attached* Segment(SampleBuffer& buffer);
  // The buffer's picture, made now if it was not yet; 0 when rendering is not to be had
  // (then never again).
  Picture BufferPicture(Attached& a);
  // The drawable's picture, with the windows inside it.
  Picture SourcePicture(::Drawable drawable);
  void Release(Attached& a);
  // The columns of `band` that must be fresh, within the picture.
  ColumnSpan FreshColumns(const Columns& columns, RowSpan band) const;
  // The server's handle of the scratch segment, made and attached on first use; nothing
  // when it cannot be had.
  const XShmSegmentInfo* Scratch();
  bool Attach(XShmSegmentInfo& info);
  void DetachGone();
  base::Result<void> GrabRendered(::Drawable drawable, int x, int y, Picture target,
                                  std::span<const RowSpan> bands, const Columns& columns);
  base::Result<void> GrabShared(::Drawable drawable, int x, int y, uint8_t* band_start,
                                const XShmSegmentInfo& segment, RowSpan band);
  base::Result<void> GrabNarrow(::Drawable drawable, int x, int y, uint8_t* band_start,
                                const XShmSegmentInfo& scratch, RowSpan band, ColumnSpan cols);
  base::Result<void> GrabCopied(::Drawable drawable, int x, int y, uint8_t* band_start,
                                RowSpan band, ColumnSpan cols);

  ::Display* dpy_;
  int width_;
  int height_;
  bool shared_ = false;
  XImage* header_ = nullptr;  // the layout of a shared image; its data is never used
  std::vector<std::unique_ptr<Attached>> attached_;
  std::shared_ptr<SampleMemory> scratch_;  // for narrow bands: a small share of a picture
  XShmSegmentInfo scratch_info_{};
  bool scratch_failed_ = false;
  bool rendered_ = false;
  XRenderPictFormat* argb_ = nullptr;  // of the buffers' pixmaps
  XRenderPictFormat* screen_format_ = nullptr;
  ::Drawable source_drawable_ = 0;
  Picture source_ = 0;
};

}  // namespace desktop::x11
