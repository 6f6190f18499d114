#include "imaging/strip_jpeg.h"

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/recycler.h"
#include "imaging/jpeg_entropy.h"

namespace imaging {
namespace {

constexpr int kMaxDimension = JPEG_MAX_DIMENSION;

// libjpeg reports errors by calling error_exit, which must not return: it jumps back to
// the call that started the encoding.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void onError(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}

void onMessage(j_common_ptr, int) {}  // warnings are not printed

// Writes the JPEG into a vector kept between uses: its size is the room (it only grows, so
// that its bytes are not cleared again for every piece), `used` what the JPEG took.
struct VectorDestination {
  jpeg_destination_mgr pub;
  std::vector<uint8_t>* out;
  size_t used;
};

void initDestination(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<VectorDestination*>(cinfo->dest);
  if (d->out->size() < 64 * 1024) d->out->resize(64 * 1024);
  d->pub.next_output_byte = d->out->data();
  d->pub.free_in_buffer = d->out->size();
}

boolean emptyOutputBuffer(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<VectorDestination*>(cinfo->dest);
  const size_t used = d->out->size();
  d->out->resize(used * 2);
  d->pub.next_output_byte = d->out->data() + used;
  d->pub.free_in_buffer = d->out->size() - used;
  return TRUE;
}

void termDestination(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<VectorDestination*>(cinfo->dest);
  d->used = d->out->size() - d->pub.free_in_buffer;
}

// One libjpeg compressor, kept for reuse. Used by one thread at a time.
class Compressor {
 public:
  Compressor() {
    cinfo_.err = jpeg_std_error(&err_.pub);
    err_.pub.error_exit = onError;
    err_.pub.emit_message = onMessage;
    jpeg_create_compress(&cinfo_);
    dest_.pub.init_destination = initDestination;
    dest_.pub.empty_output_buffer = emptyOutputBuffer;
    dest_.pub.term_destination = termDestination;
    cinfo_.dest = &dest_.pub;
  }
  ~Compressor() { jpeg_destroy_compress(&cinfo_); }

  // The Huffman tables of the last Encode (the defaults: the same every time), for
  // component `ci` (0 Y, 1 Cb, 2 Cr).
  detail::MCUReader::Table DCTable(int ci) const {
    const JHUFF_TBL* t = cinfo_.dc_huff_tbl_ptrs[cinfo_.comp_info[ci].dc_tbl_no];
    return {t->bits, t->huffval};
  }
  detail::MCUReader::Table ACTable(int ci) const {
    const JHUFF_TBL* t = cinfo_.ac_huff_tbl_ptrs[cinfo_.comp_info[ci].ac_tbl_no];
    return {t->bits, t->huffval};
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // Rows [y0, y1) of the image as one JPEG, with TurboJPEG's settings for 4:2:0 BGRX input
  // (the fast DCT below quality 96) and, when asked, a restart marker every MCU row. The
  // JPEG is the first `length` bytes of `out`.
  bool Encode(const ImageView& image, int y0, int y1, int quality, bool restarts,
              std::vector<uint8_t>& out, size_t& length, std::string& error) {
    dest_.out = &out;
    dest_.used = 0;
    if (setjmp(err_.jump)) {
      jpeg_abort_compress(&cinfo_);
      error = err_.message;
      return false;
    }
    cinfo_.image_width = static_cast<JDIMENSION>(image.Width);
    cinfo_.image_height = static_cast<JDIMENSION>(y1 - y0);
    cinfo_.input_components = 4;
    cinfo_.in_color_space = JCS_EXT_BGRX;
    jpeg_set_defaults(&cinfo_);
    jpeg_set_quality(&cinfo_, quality, TRUE);
    cinfo_.dct_method = quality >= 96 ? JDCT_ISLOW : JDCT_FASTEST;
    jpeg_set_colorspace(&cinfo_, JCS_YCbCr);
    cinfo_.comp_info[0].h_samp_factor = 2;
    cinfo_.comp_info[0].v_samp_factor = 2;
    for (int c = 1; c < 3; ++c) {
      cinfo_.comp_info[c].h_samp_factor = 1;
      cinfo_.comp_info[c].v_samp_factor = 1;
    }
    cinfo_.restart_in_rows = restarts ? 1 : 0;
    jpeg_start_compress(&cinfo_, TRUE);
    JSAMPROW rows[kStripRows];
    while (cinfo_.next_scanline < cinfo_.image_height) {
      const int next = static_cast<int>(cinfo_.next_scanline);
      const int n = std::min(kStripRows, (y1 - y0) - next);
      for (int i = 0; i < n; ++i)
        rows[i] =
            const_cast<JSAMPROW>(image.Pixels + static_cast<size_t>(y0 + next + i) * image.Stride);
      jpeg_write_scanlines(&cinfo_, rows, static_cast<JDIMENSION>(n));
    }
    jpeg_finish_compress(&cinfo_);
    length = dest_.used;
    return true;
  }

 private:
  jpeg_compress_struct cinfo_{};
  ErrorManager err_{};
  VectorDestination dest_{};
};

// Where the parts of a JPEG that libjpeg wrote lie: its headers up to the end of the scan
// header, the height field of its frame header, and the entropy-coded segments between
// the restart markers (stuffing makes 0xFF followed by anything but 0 a marker).
struct Layout {
  size_t headerEnd = 0;
  size_t heightAt = 0;
  std::vector<std::pair<size_t, size_t>> segments;  // [begin, end)
};

bool Parse(std::span<const uint8_t> jpeg, Layout& layout) {
  layout.segments.clear();
  size_t pos = 2;  // after SOI
  while (true) {
    if (pos + 4 > jpeg.size() || jpeg[pos] != 0xFF) return false;
    const uint8_t marker = jpeg[pos + 1];
    const size_t length = (size_t{jpeg[pos + 2]} << 8) | jpeg[pos + 3];
    if (marker == 0xC0) layout.heightAt = pos + 5;
    pos += 2 + length;
    if (marker == 0xDA) break;
  }
  layout.headerEnd = pos;
  size_t begin = pos;
  for (size_t i = pos; i + 1 < jpeg.size(); ++i) {
    const void* ff = std::memchr(jpeg.data() + i, 0xFF, jpeg.size() - 1 - i);
    if (!ff) break;
    i = static_cast<size_t>(static_cast<const uint8_t*>(ff) - jpeg.data());
    if (jpeg[i + 1] == 0x00) continue;
    layout.segments.emplace_back(begin, i);
    if (jpeg[i + 1] == 0xD9) return layout.heightAt != 0;
    begin = i + 2;
    ++i;
  }
  return false;
}

// A few threads for the strips of one frame; the caller works too. Run returns when every
// job is done and no thread is still inside the batch.
class Workers {
 public:
  explicit Workers(int threads) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this, slot = static_cast<size_t>(i) + 1] { loop(slot); });
  }
  ~Workers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    threads_.clear();  // joins
  }

  size_t Slots() const { return threads_.size() + 1; }

  // job(index, slot) for every index below count; slot 0 is the caller, others a thread
  // when `spread` (else the caller does them all).
  void Run(size_t count, const std::function<void(size_t, size_t)>& job, bool spread) {
    if (threads_.empty() || count <= 1 || !spread) {
      for (size_t i = 0; i < count; ++i) job(i, 0);
      return;
    }
    {
      std::lock_guard lock(mu_);
      job_ = &job;
      count_ = count;
      next_ = 0;
      done_ = 0;
      ++generation_;
    }
    wake_.notify_all();
    work(0);
    std::unique_lock lock(mu_);
    finished_.wait(lock, [&] { return done_ == count_ && active_ == 0; });
    job_ = nullptr;
  }

 private:
  void loop(size_t slot) {
    uint64_t seen = 0;
    std::unique_lock lock(mu_);
    while (true) {
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      ++active_;
      lock.unlock();
      work(slot);
      lock.lock();
      // The caller is woken once, by whoever ends the batch: not by every thread leaving it.
      if (--active_ == 0 && done_ == count_) finished_.notify_one();
    }
  }

  void work(size_t slot) {
    while (true) {
      const size_t i = next_.fetch_add(1);
      if (i >= count_) return;
      (*job_)(i, slot);
      std::lock_guard lock(mu_);
      if (++done_ == count_ && active_ == 0) finished_.notify_one();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, finished_;
  const std::function<void(size_t, size_t)>* job_ = nullptr;
  std::atomic<size_t> next_ = 0;
  size_t count_ = 0;  // written under mu_ before the batch is announced
  size_t done_ = 0;
  int active_ = 0;
  uint64_t generation_ = 0;
  bool stop_ = false;
  std::vector<std::jthread> threads_;  // last: they go first
};

base::Error encodeError(std::string text) {
  return base::Wrap("JPEG encode: ", base::Error(std::move(text)));
}

base::Result<void> checkSize(const ImageView& image) {
  if (image.Width <= 0 || image.Height <= 0 || image.Width > kMaxDimension ||
      image.Height > kMaxDimension || !image.Pixels)
    return base::Fail(
        encodeError(fmt::format("invalid image size {}x{}", image.Width, image.Height)));
  return base::Ok();
}

}  // namespace

base::Result<std::vector<uint8_t>> encodeJPEGWithRestarts(const ImageView& image, int quality,
                                                          bool restartEveryRow) {
  PELKO_RETURN_IF_ERROR(checkSize(image));
  Compressor c;
  std::vector<uint8_t> out;
  size_t length = 0;
  std::string error;
  if (!c.Encode(image, 0, image.Height, std::clamp(quality, 1, 100), restartEveryRow, out, length,
                error))
    return base::Fail(encodeError(error));
  out.resize(length);
  return out;
}

namespace {

// Whether splicing `encoded` fresh MCUs into a strip of `columns` costs less than libjpeg
// on the whole strip. A fresh MCU costs about one and a half (libjpeg's encoding and
// finding its end in the bits), keeping the rest a tenth, and finding every MCU of a strip
// that libjpeg encoded whole half a strip.
constexpr bool spliceIsCheaper(int encoded, int columns, bool indexed) {
  return 15 * encoded + columns + (indexed ? 0 : 5 * columns) < 10 * columns;
}
// Strips a libjpeg encoding of changed MCU columns spans at most, so that the work can be
// shared.
constexpr int kRectStrips = 8;
// The work (in MCUs encoded by libjpeg) below which the caller does it alone: waking the
// threads would cost more than it saves.
constexpr int kSpreadWork = 2000;

// MCUs [from, to) of a strip encoded anew in this frame: libjpeg's bits for them, from an
// encoding of columns that starts one MCU earlier (when there is one), so that their DC
// differences follow from the MCU before them as in the whole frame.
struct Fresh {
  int from = 0, to = 0;
  // Whether the encoding went on to MCU `to`, kept and unchanged: its known bits at the
  // end show where the fresh ones end without reading them all.
  bool throughNext = false;
  std::vector<uint8_t> bits;  // the encoding's segment of this strip, unstuffed
  uint64_t startBit = 0, bitCount = 0;
  std::vector<uint32_t> starts;  // each MCU's first bit from startBit; empty: not read
};

// An MCU offset not found yet (inside bits spliced in without reading them).
constexpr uint32_t kUnknown = UINT32_MAX;

// Buffers of strip segments, reused once no message holds them any more.
using Segments = base::Recycler<std::vector<uint8_t>>;

// An empty buffer for a strip's segment.
std::shared_ptr<std::vector<uint8_t>> takeSegment(Segments& segments) {
  auto buffer = segments.Take();
  buffer->clear();
  return buffer;
}

// Ends strip i of `count` with the marker after it: RST0..RST7 in turn, EOI after the last.
void endSegment(std::vector<uint8_t>& segment, int i, int count) {
  segment.push_back(0xFF);
  segment.push_back(i + 1 < count ? static_cast<uint8_t>(0xD0 + i % 8) : 0xD9);
}

struct Strip {
  // The entropy-coded segment, stuffed, and the marker after it; null before the first
  // encoding. Never changed once made: messages may still hold it.
  std::shared_ptr<std::vector<uint8_t>> bytes;
  // Whether bits and offsets describe bytes; made when a part of the strip changes first.
  bool indexed = false;
  std::vector<uint8_t> bits;       // the segment unstuffed
  std::vector<uint32_t> offsets;   // each MCU's first bit in bits or kUnknown, and their end
  std::vector<uint8_t> spareBits;  // the next bits and offsets, kept for their memory
  std::vector<uint32_t> spareOffsets;
  enum class Plan { kKeep, kDirect, kSpliced } plan = Plan::kKeep;
  std::vector<Fresh> fresh;  // this frame's, left to right; their buffers kept
  size_t freshUsed = 0;
};

// A piece of work: strips [first, last) whole by libjpeg, or their MCUs [from, to).
struct Job {
  bool direct;
  int first, last;
  int from, to;
  bool throughNext;
};

struct Slot {
  std::unique_ptr<Compressor> compressor;  // made on use
  std::vector<uint8_t> scratch;
};

// The default tables' MCU reader, taken from a compressor that has set them up.
detail::MCUReader defaultMCUReader() {
  Compressor c;
  const uint8_t pixels[16 * 16 * 4] = {};
  std::vector<uint8_t> out;
  size_t length = 0;
  std::string error;
  (void)c.Encode({16, 16, 16 * 4, pixels}, 0, 16, 50, false, out, length, error);
  return detail::MCUReader(c.DCTable(0), c.ACTable(0), c.DCTable(1), c.ACTable(1));
}

// MCU starts of `count` MCUs in `bits` from bit `at`, into starts[0..count] (the last one:
// their end) relative to `base`; false where the bits end first or hold no valid code.
bool findMCUs(const detail::MCUReader& reader, const uint8_t* bits, size_t bytes, uint64_t at,
              int count, uint64_t base, uint32_t* starts) {
  for (int k = 0; k < count; ++k) {
    starts[k] = static_cast<uint32_t>(at - base);
    at = reader.Skip(bits, at);
    if (at == 0 || at > uint64_t{bytes} * 8) return false;
  }
  starts[count] = static_cast<uint32_t>(at - base);
  return (at + 7) / 8 == bytes;  // only the fill bits are left
}

// Makes offsets[m] known, reading MCUs from the last known offset before it.
bool findOffset(Strip& strip, int m, const detail::MCUReader& reader) {
  int k = m;
  while (strip.offsets[static_cast<size_t>(k)] == kUnknown) --k;  // offsets[0] is known
  for (; k < m; ++k) {
    const uint64_t next = reader.Skip(strip.bits.data(), strip.offsets[static_cast<size_t>(k)]);
    if (next == 0 || next > strip.offsets.back()) return false;
    strip.offsets[static_cast<size_t>(k) + 1] = static_cast<uint32_t>(next);
  }
  return true;
}

// Whether `count` bits of `a` from bit `at` equal those of `b` from bit `bAt`.
bool sameBits(const uint8_t* a, uint64_t at, const uint8_t* b, uint64_t bAt, uint64_t count) {
  while (count > 0) {
    const int n = static_cast<int>(std::min<uint64_t>(count, 56));
    if (detail::BitsAt(a, at, n) != detail::BitsAt(b, bAt, n)) return false;
    at += static_cast<uint64_t>(n);
    bAt += static_cast<uint64_t>(n);
    count -= static_cast<uint64_t>(n);
  }
  return true;
}

// Where the fresh MCUs of `f` end in its `bytes` of bits: before the kept MCU f.to that the
// encoding ended with, followed only by fill bits (1s); 0 when that is not unambiguous.
uint64_t freshEnd(const Fresh& f, size_t bytes, const Strip& strip) {
  const uint64_t keptAt = strip.offsets[static_cast<size_t>(f.to)];
  const uint64_t length = strip.offsets[static_cast<size_t>(f.to) + 1] - keptAt;
  const uint8_t last = bytes > 0 ? f.bits[bytes - 1] : 0;
  uint64_t found = 0;
  for (int fill = 0; fill < 8 && (fill == 0 || ((last >> (fill - 1)) & 1)); ++fill) {
    const uint64_t end = uint64_t{bytes} * 8 - static_cast<uint64_t>(fill);
    if (end < f.startBit + length ||
        !sameBits(f.bits.data(), end - length, strip.bits.data(), keptAt, length))
      continue;
    if (found != 0) return 0;
    found = end - length;
  }
  return found;
}

// The segment without its marker.
std::span<const uint8_t> segmentOf(const Strip& strip) {
  return {strip.bytes->data(), strip.bytes->size() - 2};
}

// The new segment of strip i of `count`: its kept bits with this frame's fresh ones in
// their place.
bool assemble(Strip& strip, int i, int count, int columns, const detail::MCUReader& reader,
              Segments& segments) {
  if (!strip.indexed) {  // first partial change since libjpeg encoded it whole
    const size_t bytes = detail::UnstuffBytes(segmentOf(strip), strip.bits);
    strip.offsets.resize(static_cast<size_t>(columns) + 1);
    if (!findMCUs(reader, strip.bits.data(), bytes, 0, columns, 0, strip.offsets.data()))
      return false;
    strip.indexed = true;
  }
  detail::BitWriter out(strip.spareBits);
  strip.spareOffsets.resize(static_cast<size_t>(columns) + 1);
  const auto offset = [&](int m) { return strip.offsets[static_cast<size_t>(m)]; };
  auto keep = [&](int a, int b) {  // kept MCUs [a, b), shifted to where they go now
    if (a >= b) return;
    const auto base = static_cast<uint32_t>(out.Bits());
    for (int m = a; m < b; ++m)
      strip.spareOffsets[static_cast<size_t>(m)] =
          offset(m) == kUnknown ? kUnknown : offset(m) - offset(a) + base;
    out.Copy(strip.bits.data(), offset(a), offset(b) - offset(a));
  };
  int done = 0;
  for (size_t i = 0; i < strip.freshUsed; ++i) {
    const Fresh& f = strip.fresh[i];
    keep(done, f.from);
    const auto base = static_cast<uint32_t>(out.Bits());
    strip.spareOffsets[static_cast<size_t>(f.from)] = base;
    for (int k = 1; k < f.to - f.from; ++k)
      strip.spareOffsets[static_cast<size_t>(f.from + k)] =
          f.starts.empty() ? kUnknown : base + f.starts[static_cast<size_t>(k)];
    out.Copy(f.bits.data(), f.startBit, f.bitCount);
    done = f.to;
  }
  keep(done, columns);
  strip.spareOffsets[static_cast<size_t>(columns)] = static_cast<uint32_t>(out.Bits());
  const size_t bytes = out.Finish();
  std::swap(strip.bits, strip.spareBits);
  std::swap(strip.offsets, strip.spareOffsets);
  auto segment = takeSegment(segments);
  detail::StuffBytes({strip.bits.data(), bytes}, *segment);
  endSegment(*segment, i, count);
  strip.bytes = std::move(segment);
  return true;
}

}  // namespace

struct StripJPEGEncoder::State {
  State(int quality, int threads)
      : quality(std::clamp(quality, 1, 100)),
        reader(defaultMCUReader()),
        segments(std::make_shared<Segments>(0)),
        workers(threads) {
    slots.resize(workers.Slots());
  }

  void Reset(int w, int h, int count) {
    width = w;
    height = h;
    header.reset();
    strips.clear();
    strips.resize(static_cast<size_t>(count));
    // The strips of a few frames in flight: a full change replaces every one each frame.
    segments->SetKeep(4 * static_cast<size_t>(count));
    pending = std::make_unique<std::atomic<int>[]>(static_cast<size_t>(count));
    versions.clear();
    known = false;
  }

  const int quality;
  const detail::MCUReader reader;
  const std::shared_ptr<Segments> segments;
  Workers workers;
  std::vector<Slot> slots;  // one per worker slot
  int width = 0, height = 0;
  // For the whole frame, its height patched in; null until the first encoding.
  std::shared_ptr<std::vector<uint8_t>> header;
  std::vector<Strip> strips;
  std::unique_ptr<std::atomic<int>[]> pending;  // per strip: its fresh pieces still at work
  std::vector<uint64_t> versions;               // the last frame's tile numbers, when known
  bool known = false;
  std::vector<uint64_t> rowTiles;  // tile numbers made from row numbers
  std::vector<Job> jobs;
  std::vector<size_t> open, next;  // while planning: jobs of fresh MCUs that end at a strip
};

StripJPEGEncoder::StripJPEGEncoder(int quality, int threads)
    : state_(std::make_unique<State>(quality, std::max(threads, 0))) {}

StripJPEGEncoder::~StripJPEGEncoder() = default;

namespace {

base::Result<std::vector<uint8_t>> joined(const base::Result<JPEGPieces>& pieces) {
  if (!pieces) return base::Fail(pieces.error());
  return pieces->Joined();
}

}  // namespace

base::Result<std::vector<uint8_t>> StripJPEGEncoder::Encode(const ImageView& image,
                                                            std::span<const uint64_t> rowVersions) {
  return joined(EncodePieces(image, rowVersions));
}

base::Result<std::vector<uint8_t>> StripJPEGEncoder::EncodeTiles(
    const ImageView& image, std::span<const uint64_t> tileVersions) {
  return joined(EncodeTilesPieces(image, tileVersions));
}

base::Result<JPEGPieces> StripJPEGEncoder::EncodePieces(const ImageView& image,
                                                        std::span<const uint64_t> rowVersions) {
  PELKO_RETURN_IF_ERROR(checkSize(image));
  std::vector<uint64_t>& tiles = state_->rowTiles;
  tiles.clear();
  if (rowVersions.size() == static_cast<size_t>(image.Height)) {
    const int cols = (image.Width + kStripRows - 1) / kStripRows;
    for (int y = 0; y < image.Height; y += kStripRows) {
      const auto rows = rowVersions.subspan(
          static_cast<size_t>(y), static_cast<size_t>(std::min(kStripRows, image.Height - y)));
      tiles.insert(tiles.end(), static_cast<size_t>(cols),
                   *std::max_element(rows.begin(), rows.end()));
    }
  }
  return EncodeTilesPieces(image, tiles);
}

base::Result<JPEGPieces> StripJPEGEncoder::EncodeTilesPieces(
    const ImageView& image, std::span<const uint64_t> tileVersions) {
  PELKO_RETURN_IF_ERROR(checkSize(image));
  State& s = *state_;
  const int count = (image.Height + kStripRows - 1) / kStripRows;
  const int cols = (image.Width + kStripRows - 1) / kStripRows;
  // Another size: nothing of the last frame can be reused.
  if (image.Width != s.width || image.Height != s.height) s.Reset(image.Width, image.Height, count);
  const bool tilesKnown = tileVersions.size() == static_cast<size_t>(count) * cols;
  bool reuse = s.known && tilesKnown && s.header;
  // A number lower than the last frame's belongs to another numbering: equal numbers
  // would not mean equal pixels there.
  if (reuse) {
    bool back = false;
    for (size_t i = 0; i < tileVersions.size(); ++i) back |= tileVersions[i] < s.versions[i];
    reuse = !back;
  }

  // Plan each strip and cut the work into jobs.
  s.jobs.clear();
  s.open.clear();
  int direct = 0, work = 0;
  uint64_t spliced = 0;
  for (int i = 0; i < count; ++i) {
    Strip& strip = s.strips[static_cast<size_t>(i)];
    strip.plan = Strip::Plan::kKeep;
    strip.freshUsed = 0;
    int encoded = cols;  // MCUs libjpeg would encode to splice
    if (reuse && strip.bytes) {
      const uint64_t* now = tileVersions.data() + static_cast<size_t>(i) * cols;
      const uint64_t* was = s.versions.data() + static_cast<size_t>(i) * cols;
      if (std::equal(now, now + cols, was)) continue;
      for (int m = 0; m < cols;) {
        if (now[m] == was[m]) {
          ++m;
          continue;
        }
        int b = m;
        while (b < cols && now[b] != was[b]) ++b;
        // The MCU after a run is encoded again too: its DC differences follow from the run.
        const int end = std::min(b + 1, cols);
        if (strip.freshUsed > 0 && m <= strip.fresh[strip.freshUsed - 1].to + 1) {
          strip.fresh[strip.freshUsed - 1].to = end;
        } else {
          if (strip.fresh.size() <= strip.freshUsed) strip.fresh.emplace_back();
          strip.fresh[strip.freshUsed].from = m;
          strip.fresh[strip.freshUsed++].to = end;
        }
        m = b;
      }
      if (strip.freshUsed == 0) continue;
      encoded = 0;
      for (size_t k = 0; k < strip.freshUsed; ++k)
        encoded += strip.fresh[k].to - std::max(strip.fresh[k].from - 1, 0);
    }
    if (!strip.bytes || !spliceIsCheaper(encoded, cols, strip.indexed)) {
      strip.plan = Strip::Plan::kDirect;
      strip.freshUsed = 0;
      ++direct;
      work += cols;
      continue;
    }
    strip.plan = Strip::Plan::kSpliced;
    work += encoded + (strip.indexed ? 0 : cols / 4);
    s.pending[static_cast<size_t>(i)] = static_cast<int>(strip.freshUsed);
    s.next.clear();
    for (size_t k = 0; k < strip.freshUsed; ++k) {
      Fresh& f = strip.fresh[k];
      // The kept offsets a splice needs: where the fresh MCUs go, where the kept ones go on
      // and, to find the fresh end from it, the end of the kept MCU after them.
      f.throughNext = strip.indexed && f.to < cols;
      if (strip.indexed &&
          !(findOffset(strip, f.from, s.reader) && findOffset(strip, f.to, s.reader) &&
            (!f.throughNext || findOffset(strip, f.to + 1, s.reader)))) {
        s.Reset(0, 0, 0);
        return base::Fail(encodeError("unexpected encoder output"));
      }
      spliced += static_cast<uint64_t>(f.to - f.from);
      // Strips below each other with the same columns share one libjpeg encoding.
      auto same = std::ranges::find_if(s.open, [&](size_t j) {
        const Job& job = s.jobs[j];
        return job.last == i && job.from == f.from && job.to == f.to &&
               job.throughNext == f.throughNext && job.last - job.first < kRectStrips;
      });
      if (same != s.open.end()) {
        s.jobs[*same].last = i + 1;
        s.next.push_back(*same);
      } else {
        s.next.push_back(s.jobs.size());
        s.jobs.push_back({false, i, i + 1, f.from, f.to, f.throughNext});
      }
    }
    std::swap(s.open, s.next);
  }
  // Runs of strips encoded whole, in pieces that the workers share.
  const size_t perPiece = std::max<size_t>(
      8, (static_cast<size_t>(direct) + s.workers.Slots() - 1) / s.workers.Slots());
  for (int i = 0; i < count;) {
    if (s.strips[static_cast<size_t>(i)].plan != Strip::Plan::kDirect) {
      ++i;
      continue;
    }
    int end = i + 1;
    while (end < count && s.strips[static_cast<size_t>(end)].plan == Strip::Plan::kDirect &&
           static_cast<size_t>(end - i) < perPiece)
      ++end;
    s.jobs.push_back({true, i, end, 0, cols, false});
    i = end;
  }

  std::mutex failMu;
  std::string failure;
  auto fail = [&](std::string error) {
    std::lock_guard lock(failMu);
    failure = error.empty() ? "unexpected encoder output" : std::move(error);
  };
  const bool needHeader = !s.header;
  s.workers.Run(
      s.jobs.size(),
      [&](size_t j, size_t slotIndex) {
        Slot& slot = s.slots[slotIndex];
        if (!slot.compressor) slot.compressor = std::make_unique<Compressor>();
        const Job job = s.jobs[j];
        const int y0 = job.first * kStripRows, y1 = std::min(job.last * kStripRows, image.Height);
        // Columns from one MCU before the first fresh one: a 16-px aligned start keeps the
        // chroma downsampling in step, and columns that reach the right edge are padded as
        // in the whole frame.
        const int before = job.direct ? 0 : std::min(job.from, 1);
        const int x0 = (job.from - before) * kStripRows;
        const int x1 = std::min((job.to + (job.throughNext ? 1 : 0)) * kStripRows, image.Width);
        const ImageView columns{x1 - x0, image.Height, image.Stride,
                                image.Pixels + static_cast<size_t>(x0) * kBytesPerPixel};
        std::string error;
        size_t length = 0;
        Layout layout;
        if (!slot.compressor->Encode(columns, y0, y1, s.quality, true, slot.scratch, length,
                                     error) ||
            !Parse({slot.scratch.data(), length}, layout) ||
            layout.segments.size() != static_cast<size_t>(job.last - job.first))
          return fail(error);
        const auto segment = [&](int i) {
          const auto [b, e] = layout.segments[static_cast<size_t>(i - job.first)];
          return std::span<const uint8_t>(slot.scratch.data() + b, e - b);
        };
        if (job.direct) {
          for (int i = job.first; i < job.last; ++i) {
            Strip& strip = s.strips[static_cast<size_t>(i)];
            const auto bytes = segment(i);
            auto fresh = takeSegment(*s.segments);
            fresh->reserve(bytes.size() + 2);
            fresh->assign(bytes.begin(), bytes.end());
            endSegment(*fresh, i, count);
            strip.bytes = std::move(fresh);
            strip.indexed = false;
          }
          // The headers are those of the whole frame but for its height.
          if (needHeader && job.first == 0) {
            auto header = std::make_shared<std::vector<uint8_t>>(
                slot.scratch.begin(),
                slot.scratch.begin() + static_cast<ptrdiff_t>(layout.headerEnd));
            (*header)[layout.heightAt] = static_cast<uint8_t>(image.Height >> 8);
            (*header)[layout.heightAt + 1] = static_cast<uint8_t>(image.Height & 0xFF);
            s.header = std::move(header);
          }
          return;
        }
        for (int i = job.first; i < job.last; ++i) {
          Strip& strip = s.strips[static_cast<size_t>(i)];
          Fresh& f = *std::find_if(strip.fresh.begin(),
                                   strip.fresh.begin() + static_cast<ptrdiff_t>(strip.freshUsed),
                                   [&](const Fresh& x) { return x.from == job.from; });
          const size_t bytes = detail::UnstuffBytes(segment(i), f.bits);
          f.startBit = before ? s.reader.Skip(f.bits.data(), 0) : 0;
          if (before && f.startBit == 0) return fail("");
          const int n = job.to - job.from;
          const uint64_t end = job.throughNext ? freshEnd(f, bytes, strip) : 0;
          if (end != 0) {
            f.starts.clear();
            f.bitCount = end - f.startBit;
          } else {  // read every MCU, the kept one at the end too
            const int read = n + (job.throughNext ? 1 : 0);
            f.starts.resize(static_cast<size_t>(read) + 1);
            if (!findMCUs(s.reader, f.bits.data(), bytes, f.startBit, read, f.startBit,
                          f.starts.data()))
              return fail("");
            f.bitCount = f.starts[static_cast<size_t>(n)];
          }
          if (s.pending[static_cast<size_t>(i)].fetch_sub(1) == 1 &&
              !assemble(strip, i, count, cols, s.reader, *s.segments))
            return fail("");
        }
      },
      work >= kSpreadWork);
  if (!failure.empty()) {
    s.Reset(0, 0, 0);  // nothing half-made is reused
    return base::Fail(encodeError(failure));
  }
  if (tilesKnown) {
    s.versions.assign(tileVersions.begin(), tileVersions.end());
    s.known = true;
  } else {
    s.known = false;
  }
  for (const Strip& strip : s.strips)
    if (strip.plan != Strip::Plan::kKeep) ++stripsEncoded_;
  mcusCoded_ += spliced;

  JPEGPieces pieces;
  pieces.Parts.reserve(s.strips.size() + 1);
  pieces.Parts.push_back(s.header);
  for (const auto& strip : s.strips) pieces.Parts.push_back(strip.bytes);
  for (const auto& part : pieces.Parts) pieces.Size += part->size();
  return pieces;
}

std::vector<uint8_t> JPEGPieces::Joined() const {
  std::vector<uint8_t> jpeg(Size);
  auto* out = jpeg.data();
  for (const auto& part : Parts) out = std::copy(part->begin(), part->end(), out);
  return jpeg;
}

}  // namespace imaging
