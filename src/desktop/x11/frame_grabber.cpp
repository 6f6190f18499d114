#include "desktop/x11/frame_grabber.h"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/log.h"
#include "desktop/x11/connection.h"
#include "desktop/x11/shm_image.h"

namespace desktop::x11 {
namespace {

// Runs of rows closer than this many bytes are grabbed as one band: another round trip
// to the server costs more than having it write the rows between (on Xvfb a round trip is
// about 55 µs, in which it writes some 600 KB; bench/desktop_bench).
constexpr size_t kMergeGapBytes = 512 * 1024;

// A band goes through the scratch segment when its fresh columns are less than this share
// of its width. Reading what the server has just written costs us more per byte when it is
// little (it is still in the server's core's cache): on Xvfb a 400-column band costs about
// as much as a full-width one at 1920 columns and half as much at 3840 (road_bench).
constexpr int kNarrowShare = 8;

// Detaches of segments, in the order the kernel makes them: a segment attached where an
// earlier one was comes after everything its last holder did with that one. The kernel
// orders the two; this says so where ThreadSanitizer sees it, which keeps no account of
// segments.
std::atomic<uint64_t> detaches{0};

// System V shared memory, owner-only, marked for removal at once: it goes when every
// process has detached, even after a crash.
class ShmSegment : public SampleMemory {
 public:
  static std::shared_ptr<ShmSegment> New(size_t size) {
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return nullptr;
    void* addr = shmat(id, nullptr, 0);
    shmctl(id, IPC_RMID, nullptr);
    if (addr == reinterpret_cast<void*>(-1)) return nullptr;
    (void)detaches.load(std::memory_order_acquire);
    // Our page tables for the segment are filled now, not a page at a time wherever a reader
    // first looks: System V segments get no fault-around, and a buffer the encoder reads only
    // in part for a while would fault its other pages in mid-stream, one by one.
    if (madvise(addr, size, MADV_POPULATE_WRITE) != 0) std::memset(addr, 0, size);
    return std::shared_ptr<ShmSegment>(new ShmSegment(id, static_cast<uint8_t*>(addr), size));
  }
  ~ShmSegment() override {
    detaches.fetch_add(1, std::memory_order_release);
    shmdt(addr_);
  }

  uint8_t* Data() override { return addr_; }
  size_t Size() const override { return size_; }
  int Id() const { return id_; }

 private:
  ShmSegment(int id, uint8_t* addr, size_t size) : id_(id), addr_(addr), size_(size) {}
  int id_;
  uint8_t* addr_;
  size_t size_;
};

// Whether the server can attach our segments (it cannot when it runs on another machine).
bool ServerTakesSegments(::Display* dpy) {
  auto probe = ShmSegment::New(4096);
  if (!probe) return false;
  XShmSegmentInfo info{};
  info.shmid = probe->Id();
  info.shmaddr = reinterpret_cast<char*>(probe->Data());
  info.readOnly = False;
  TakeLastError();
  if (!XShmAttach(dpy, &info)) return false;
  XSync(dpy, False);
  if (TakeLastError()) return false;
  XShmDetach(dpy, &info);
  XSync(dpy, False);
  return true;
}

// Whether the server composites into pixmaps of our segments: shared pixmaps, RENDER, 32-bit
// pixmaps, and a 24-bit screen format (no alpha: RENDER takes its pixels as opaque). The
// formats are set when it does.
bool RenderingOffered(::Display* dpy, int screen, XRenderPictFormat*& argb,
                      XRenderPictFormat*& screen_format) {
  int major = 0, minor = 0;
  Bool pixmaps = False;
  if (!XShmQueryVersion(dpy, &major, &minor, &pixmaps) || !pixmaps ||
      XShmPixmapFormat(dpy) != ZPixmap)
    return false;
  int event_base = 0, error_base = 0;
  if (!XRenderQueryExtension(dpy, &event_base, &error_base)) return false;
  int count = 0;
  int* depths = XListDepths(dpy, screen, &count);
  const bool has32 = depths && std::find(depths, depths + count, 32) != depths + count;
  if (depths) XFree(depths);
  argb = XRenderFindStandardFormat(dpy, PictStandardARGB32);
  screen_format = XRenderFindVisualFormat(dpy, DefaultVisual(dpy, screen));
  return has32 && argb && screen_format && screen_format->depth == 24 &&
         screen_format->direct.alphaMask == 0;
}

// X leaves the fourth byte undefined; samples are opaque. One pass the compiler vectorises.
void SetOpaque(uint8_t* bytes, size_t size) {
  auto* __restrict px = reinterpret_cast<uint32_t*>(bytes);
  for (size_t i = 0; i < size / 4; ++i) px[i] |= 0xFF000000u;
}

bool Supported(const XImage& image) {
  return image.bits_per_pixel == 32 && image.byte_order == LSBFirst;
}

base::Error Unsupported(const XImage& image) {
  return base::Errorf("unsupported X pixel layout: {} bits per pixel", image.bits_per_pixel);
}

}  // namespace

base::Result<std::unique_ptr<FrameGrabber>> FrameGrabber::New(::Display* dpy, int width,
                                                              int height) {
  if (width <= 0 || height <= 0 || width > 32768 || height > 32768)
    return base::Fail(base::Errorf("image size {}x{} out of range", width, height));
  std::unique_ptr<FrameGrabber> g(new FrameGrabber(dpy, width, height));
  if (XShmQueryExtension(dpy) && ServerTakesSegments(dpy)) {
    const int screen = DefaultScreen(dpy);
    XShmSegmentInfo layout{};
    g->header_ = XShmCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen),
                                 ZPixmap, nullptr, &layout, width, height);
    if (g->header_) {
      if (!Supported(*g->header_)) return base::Fail(Unsupported(*g->header_));
      // Rows of the server's images lie one after the other, as in our buffers.
      g->shared_ = static_cast<size_t>(g->header_->bytes_per_line) == g->Stride();
    }
    g->rendered_ = g->shared_ && RenderingOffered(dpy, screen, g->argb_, g->screen_format_);
  }
  return g;
}

FrameGrabber::~FrameGrabber() {
  if (source_) XRenderFreePicture(dpy_, source_);
  for (auto& a : attached_) {
    Release(*a);
    XShmDetach(dpy_, &a->info);
  }
  if (scratch_) XShmDetach(dpy_, &scratch_info_);
  if (!attached_.empty() || scratch_) XSync(dpy_, False);
  if (header_) {
    header_->data = nullptr;
    XDestroyImage(header_);
  }
}

AllocateSampleMemory FrameGrabber::Allocator() const {
  if (!shared_) return nullptr;
  return [](size_t size) -> std::shared_ptr<SampleMemory> { return ShmSegment::New(size); };
}

void FrameGrabber::Release(Attached& a) {
  if (a.picture) XRenderFreePicture(dpy_, a.picture);
  if (a.pixmap) XFreePixmap(dpy_, a.pixmap);
  a.picture = 0;
  a.pixmap = 0;
}

void FrameGrabber::DetachGone() {
  auto gone = std::remove_if(attached_.begin(), attached_.end(), [&](const auto& a) {
    if (!a->memory.expired()) return false;
    Release(*a);
    XShmDetach(dpy_, &a->info);
    return true;
  });
  attached_.erase(gone, attached_.end());
}

FrameGrabber::Attached* FrameGrabber::Segment(SampleBuffer& buffer) {
  if (!shared_) return nullptr;
  for (const auto& a : attached_)
    if (a->memory.lock() == buffer.memory) return a.get();
  auto* segment = dynamic_cast<ShmSegment*>(buffer.memory.get());
  if (!segment) return nullptr;
  auto a = std::make_unique<Attached>();
  a->memory = buffer.memory;
  a->info.shmid = segment->Id();
  a->info.shmaddr = reinterpret_cast<char*>(segment->Data());
  if (!Attach(a->info)) {
    shared_ = false;  // refused once, refused for good: copy from now on
    return nullptr;
  }
  attached_.push_back(std::move(a));
  return attached_.back().get();
}

Picture FrameGrabber::BufferPicture(Attached& a) {
  if (!rendered_) return 0;
  if (a.picture) return a.picture;
  TakeLastError();
  a.pixmap = XShmCreatePixmap(dpy_, DefaultRootWindow(dpy_), a.info.shmaddr, &a.info,
                              static_cast<unsigned>(width_), static_cast<unsigned>(height_), 32);
  if (a.pixmap) a.picture = XRenderCreatePicture(dpy_, a.pixmap, argb_, 0, nullptr);
  XSync(dpy_, False);
  if (TakeLastError() || !a.picture) {
    Release(a);
    rendered_ = false;
    base::LogLine("[Desktop] shared pixmaps refused: capturing with XShmGetImage");
    return 0;
  }
  return a.picture;
}

Picture FrameGrabber::SourcePicture(::Drawable drawable) {
  if (source_ && source_drawable_ == drawable) return source_;
  if (source_) XRenderFreePicture(dpy_, source_);
  XRenderPictureAttributes attributes{};
  attributes.subwindow_mode = IncludeInferiors;  // what the screen shows, as XGetImage gives it
  source_ = XRenderCreatePicture(dpy_, drawable, screen_format_, CPSubwindowMode, &attributes);
  source_drawable_ = drawable;
  return source_;
}

bool FrameGrabber::Attach(XShmSegmentInfo& info) {
  info.readOnly = False;
  TakeLastError();
  const bool attached = XShmAttach(dpy_, &info) != 0;
  XSync(dpy_, False);
  return !TakeLastError() && attached;
}

const XShmSegmentInfo* FrameGrabber::Scratch() {
  if (scratch_) return &scratch_info_;
  if (!shared_ || scratch_failed_) return nullptr;
  auto segment = ShmSegment::New(Stride() * static_cast<size_t>(height_) / kNarrowShare + Stride());
  if (segment) {
    scratch_info_.shmid = segment->Id();
    scratch_info_.shmaddr = reinterpret_cast<char*>(segment->Data());
    if (Attach(scratch_info_)) {
      scratch_ = std::move(segment);
      return &scratch_info_;
    }
  }
  scratch_failed_ = true;  // narrow bands go the way wide ones go
  return nullptr;
}

base::Result<void> FrameGrabber::Grab(::Drawable drawable, int x, int y, SampleBuffer& buffer,
                                      std::span<const RowSpan> rows, const Columns& columns) {
  if (buffer.size() < Stride() * static_cast<size_t>(height_))
    return base::Fail(base::Error("sample buffer too small"));
  DetachGone();
  Attached* attached = Segment(buffer);
  const std::vector<RowSpan> bands = Bands(rows, Stride());
  if (const Picture target = attached ? BufferPicture(*attached) : 0) {
    if (GrabRendered(drawable, x, y, target, bands, columns)) return base::Ok();
    // Refused after all (a server that makes no pictures of some drawables): the other road,
    // for good.
    rendered_ = false;
    base::LogLine("[Desktop] RENDER grab failed: capturing with XShmGetImage");
  }
  const XShmSegmentInfo* segment = attached ? &attached->info : nullptr;
  for (const RowSpan& band : bands) {
    const ColumnSpan cols = FreshColumns(columns, band);
    if (cols.begin >= cols.end) continue;
    uint8_t* start = buffer.data() + static_cast<size_t>(band.begin) * Stride();
    const bool narrow = kNarrowShare * (cols.end - cols.begin) < width_;
    const XShmSegmentInfo* scratch = segment && narrow ? Scratch() : nullptr;
    if (scratch)
      PELKO_RETURN_IF_ERROR(GrabNarrow(drawable, x, y, start, *scratch, band, cols));
    else if (segment)
      PELKO_RETURN_IF_ERROR(GrabShared(drawable, x, y, start, *segment, band));
    else
      PELKO_RETURN_IF_ERROR(GrabCopied(drawable, x, y, start, band, cols));
  }
  return base::Ok();
}

FrameGrabber::ColumnSpan FrameGrabber::FreshColumns(const Columns& columns, RowSpan band) const {
  if (!columns) return {0, width_};
  const ColumnSpan asked = columns(band);
  return {std::clamp(asked.begin, 0, width_), std::clamp(asked.end, 0, width_)};
}

base::Result<void> FrameGrabber::GrabRendered(::Drawable drawable, int x, int y, Picture target,
                                              std::span<const RowSpan> bands,
                                              const Columns& columns) {
  TakeLastError();  // what earlier requests left is not this grab's
  const Picture source = SourcePicture(drawable);
  for (const RowSpan& band : bands) {
    const ColumnSpan cols = FreshColumns(columns, band);
    if (cols.begin >= cols.end) continue;
    XRenderComposite(dpy_, PictOpSrc, source, None, target, x + cols.begin, y + band.begin, 0, 0,
                     cols.begin, band.begin, static_cast<unsigned>(cols.end - cols.begin),
                     static_cast<unsigned>(band.end - band.begin));
  }
  // Composites have no reply: the round trip is where the server has written them all.
  XSync(dpy_, False);
  if (TakeLastError()) return base::Fail(base::Error("RENDER composite failed"));
  return base::Ok();
}

base::Result<void> FrameGrabber::GrabShared(::Drawable drawable, int x, int y, uint8_t* band_start,
                                            const XShmSegmentInfo& segment, RowSpan band) {
  // A header for the band alone, pointing into the segment at the band's place.
  XImage image = *header_;
  image.data = reinterpret_cast<char*>(band_start);
  image.height = band.end - band.begin;
  image.obdata = reinterpret_cast<XPointer>(const_cast<XShmSegmentInfo*>(&segment));
  if (!XShmGetImage(dpy_, drawable, &image, x, y + band.begin, AllPlanes) || TakeLastError())
    return base::Fail(base::Error("XShmGetImage failed"));
  SetOpaque(band_start, Stride() * static_cast<size_t>(image.height));
  return base::Ok();
}

base::Result<void> FrameGrabber::GrabNarrow(::Drawable drawable, int x, int y, uint8_t* band_start,
                                            const XShmSegmentInfo& scratch, RowSpan band,
                                            ColumnSpan cols) {
  // The server writes the columns packed, rows width × 4 bytes apart; the scratch holds them
  // (they are less than a kNarrowShare-th of a picture).
  const int width = cols.end - cols.begin;
  XImage image = *header_;
  image.width = width;
  image.height = band.end - band.begin;
  image.bytes_per_line = width * 4;
  image.data = scratch.shmaddr;
  image.obdata = reinterpret_cast<XPointer>(const_cast<XShmSegmentInfo*>(&scratch));
  if (!XShmGetImage(dpy_, drawable, &image, x + cols.begin, y + band.begin, AllPlanes) ||
      TakeLastError())
    return base::Fail(base::Error("XShmGetImage failed"));
  CopyOpaqueRows(image.data, static_cast<size_t>(image.bytes_per_line),
                 band_start + static_cast<size_t>(cols.begin) * 4, Stride(), width, image.height);
  return base::Ok();
}

base::Result<void> FrameGrabber::GrabCopied(::Drawable drawable, int x, int y, uint8_t* band_start,
                                            RowSpan band, ColumnSpan cols) {
  const int rows = band.end - band.begin;
  const int width = cols.end - cols.begin;
  auto destroy = [](XImage* i) { XDestroyImage(i); };
  std::unique_ptr<XImage, decltype(destroy)> image(
      XGetImage(dpy_, drawable, x + cols.begin, y + band.begin, static_cast<unsigned>(width),
                static_cast<unsigned>(rows), AllPlanes, ZPixmap),
      destroy);
  TakeLastError();
  if (!image) return base::Fail(base::Error("XGetImage failed"));
  if (!Supported(*image)) return base::Fail(Unsupported(*image));
  CopyOpaqueRows(image->data, static_cast<size_t>(image->bytes_per_line),
                 band_start + static_cast<size_t>(cols.begin) * 4, Stride(), width, rows);
  return base::Ok();
}

std::vector<RowSpan> FrameGrabber::Bands(std::span<const RowSpan> rows, size_t stride) {
  std::vector<RowSpan> bands;
  const size_t merge_gap = std::max<size_t>(1, kMergeGapBytes / std::max<size_t>(stride, 1));
  for (const RowSpan& r : rows) {
    if (r.end <= r.begin) continue;
    if (!bands.empty() && static_cast<size_t>(r.begin - bands.back().end) < merge_gap)
      bands.back().end = std::max(bands.back().end, r.end);
    else
      bands.push_back(r);
  }
  // Too many still: join the two closest until few enough are left.
  while (bands.size() > kMaxBands) {
    size_t closest = 0;
    for (size_t i = 1; i + 1 < bands.size(); ++i)
      if (bands[i + 1].begin - bands[i].end < bands[closest + 1].begin - bands[closest].end)
        closest = i;
    bands[closest].end = bands[closest + 1].end;
    bands.erase(bands.begin() + static_cast<ptrdiff_t>(closest) + 1);
  }
  return bands;
}

}  // namespace desktop::x11
