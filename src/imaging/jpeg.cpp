/*
 * Encodes and decodes JPEG in two ways. encodeJPEG takes a new TurboJPEG handle per call and
 * compresses into one buffer of the worst-case size. JPEGEncoder instead keeps a
 * detail::Compressor and its output vector in State between calls. Decoding first reads the header
 * through ReadHeader, which checks the declared size against kMaxDecodePixels. decodeJPEG then
 * reserves the pixel bytes with CountedImage against kMaxDecodedBytes, and only after that
 * decompresses into a packed image.
 */
#include "imaging/jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

#include "imaging/jpeg_compressor.h"

namespace imaging {
namespace {

struct HandleDeleter {
  void operator()(void* h) const { tjDestroy(h); }
};
using Handle = std::unique_ptr<void, HandleDeleter>;

struct BufferDeleter {
  void operator()(unsigned char* p) const { tjFree(p); }
};
using Buffer = std::unique_ptr<unsigned char, BufferDeleter>;

// With nullptr this gives TurboJPEG's last error that is not tied to a handle, as after a failed
// init or size query.
base::Error handleError(void* h) { return base::Error(tjGetErrorStr2(h)); }

}  // namespace

struct JPEGEncoder::State {
  detail::Compressor compressor;
  std::vector<uint8_t> out;  // only grows
};

JPEGEncoder::JPEGEncoder() : state_(std::make_unique<State>()) {}
JPEGEncoder::~JPEGEncoder() = default;

base::Result<std::vector<uint8_t>> JPEGEncoder::Encode(const ImageView& image, int quality) {
  if (image.Width <= 0 || image.Height <= 0 || !image.Pixels) {
    return base::Fail(base::Wrap(
        "JPEG encode: ", base::Errorf("invalid image size {}x{}", image.Width, image.Height)));
  }
  size_t length = 0;
  std::string error;
  // Quality is clamped, so 0 becomes 1 and 150 becomes 100. All rows are encoded, with no restart
  // markers.
  if (!state_->compressor.Encode(image, 0, image.Height, std::clamp(quality, 1, 100), false,
                                 state_->out, length, error))
    return base::Fail(base::Wrap("JPEG encode: ", base::Error(std::move(error))));
  // Only the first length bytes are the JPEG; out may hold older bytes past them.
  return std::vector<uint8_t>(state_->out.begin(),
                              state_->out.begin() + static_cast<std::ptrdiff_t>(length));
}

base::Result<std::vector<uint8_t>> encodeJPEG(const ImageView& image, int quality) {
  Handle h(tjInitCompress());
  if (!h) return base::Fail(base::Wrap("JPEG encode: ", base::Error(tjGetErrorStr2(nullptr))));
  if (image.Width <= 0 || image.Height <= 0) {
    return base::Fail(base::Wrap(
        "JPEG encode: ", base::Errorf("invalid image size {}x{}", image.Width, image.Height)));
  }
  const unsigned long capacity = tjBufSize(image.Width, image.Height, TJSAMP_420);
  // tjBufSize returns −1 for sizes it cannot handle, and tjAlloc takes an int, so a larger
  // capacity is refused.
  if (capacity == static_cast<unsigned long>(-1) || capacity > INT_MAX) {
    return base::Fail(base::Wrap("JPEG encode: ", handleError(nullptr)));
  }
  Buffer out(tjAlloc(static_cast<int>(capacity)));
  if (!out) return base::Fail(base::Wrap("JPEG encode: ", base::Error("out of memory")));
  unsigned char* outPtr = out.get();
  unsigned long size = capacity;
  // TJFLAG_NOREALLOC holds the encoder to the buffer allocated above; on success, size becomes the
  // number of bytes written.
  if (tjCompress2(h.get(), image.Pixels, image.Width, image.Stride, image.Height, TJPF_BGRX,
                  &outPtr, &size, TJSAMP_420, std::clamp(quality, 1, 100), TJFLAG_NOREALLOC) != 0) {
    return base::Fail(base::Wrap("JPEG encode: ", handleError(h.get())));
  }
  return std::vector<uint8_t>(outPtr, outPtr + size);
}

namespace {

struct Header {
  int width = 0;
  int height = 0;
};

// The size the stream declares, checked as decodeJPEG checks it.
base::Result<Header> ReadHeader(tjhandle h, std::span<const uint8_t> jpeg) {
  if (jpeg.empty()) return base::Fail(base::Error("empty input"));
  if (jpeg.size() > ULONG_MAX) return base::Fail(base::Error("input too large"));
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &width, &height, &subsamp, &colorspace) !=
      0) {
    return base::Fail(handleError(h));
  }
  if (width <= 0 || height <= 0) {
    return base::Fail(base::Errorf("invalid image size {}x{}", width, height));
  }
  // The product is taken in 64 bits: 8192 × 4096 = 2^25 passes, while 8193 × 4096 fails.
  if (int64_t{width} * height > kMaxDecodePixels) {
    return base::Fail(base::Errorf("image too large: {}x{}", width, height));
  }
  return Header{width, height};
}

}  // namespace

base::Result<std::pair<int, int>> decodeJPEGSize(std::span<const uint8_t> jpeg) {
  Handle h(tjInitDecompress());
  if (!h) return base::Fail(base::Error(tjGetErrorStr2(nullptr)));
  auto header = ReadHeader(h.get(), jpeg);
  if (!header) return base::Fail(header.error());
  return std::pair{header->width, header->height};
}

base::Result<Image> decodeJPEG(std::span<const uint8_t> jpeg) {
  Handle h(tjInitDecompress());
  if (!h) return base::Fail(base::Error(tjGetErrorStr2(nullptr)));
  auto header = ReadHeader(h.get(), jpeg);
  if (!header) return base::Fail(header.error());
  const int width = header->width, height = header->height;
  // The bytes are reserved before any allocation. A full 8192 × 4096 picture takes 128 MiB, so
  // four of them fill the 512 MiB budget.
  std::optional<Image> counted = CountedImage(width, height, kMaxDecodedBytes);
  if (!counted) return base::Fail(base::Error("too many images being decoded"));
  Image image = std::move(*counted);
  // Warnings (a truncated stream, corrupt data) count as failures.
  if (tjDecompress2(h.get(), jpeg.data(), jpeg.size(), image.Pixels.get(), width,
                    width * kBytesPerPixel, height, TJPF_BGRA, TJFLAG_STOPONWARNING) != 0) {
    // The image dropped here frees its pixels, and its deleter returns the reserved bytes to the
    // tally.
    return base::Fail(handleError(h.get()));
  }
  return image;
}

}  // namespace imaging
