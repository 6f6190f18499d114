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

// The quantized coefficients of a 4:2:0 JPEG that Compressor wrote, read back with one
// reused libjpeg decompressor, MCU row by MCU row. Used by one thread at a time.
class CoefficientReader {
 public:
  // The blocks of one MCU row: two rows of Y blocks, one of Cb, one of Cr.
  struct Row {
    JBLOCKROW y0, y1, cb, cr;
  };

  CoefficientReader() {
    dinfo_.err = jpeg_std_error(&err_.pub);
    err_.pub.error_exit = onError;
    err_.pub.emit_message = onMessage;
    jpeg_create_decompress(&dinfo_);
  }
  ~CoefficientReader() { jpeg_destroy_decompress(&dinfo_); }
  CoefficientReader(const CoefficientReader&) = delete;
  CoefficientReader& operator=(const CoefficientReader&) = delete;

  // Reads `jpeg`; Rows() and the tables are valid until Done.
  bool Read(std::span<const uint8_t> jpeg, std::string& error) {
    if (setjmp(err_.jump)) {
      jpeg_abort_decompress(&dinfo_);
      error = err_.message;
      return false;
    }
    jpeg_mem_src(&dinfo_, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&dinfo_, TRUE);
    jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&dinfo_);
    const jpeg_component_info* c = dinfo_.comp_info;
    if (dinfo_.num_components != 3 || c[0].h_samp_factor != 2 || c[0].v_samp_factor != 2 ||
        c[1].h_samp_factor != 1 || c[1].v_samp_factor != 1 || c[2].h_samp_factor != 1 ||
        c[2].v_samp_factor != 1) {
      jpeg_abort_decompress(&dinfo_);
      error = "unexpected encoder output";
      return false;
    }
    if (!derived_) {
      for (int ci = 0; ci < 3; ++ci) {
        const JHUFF_TBL* dc = dinfo_.dc_huff_tbl_ptrs[c[ci].dc_tbl_no];
        const JHUFF_TBL* ac = dinfo_.ac_huff_tbl_ptrs[c[ci].ac_tbl_no];
        dc_[ci] = detail::DeriveHuffmanCodes(dc->bits, dc->huffval);
        ac_[ci] = detail::DeriveHuffmanCodes(ac->bits, ac->huffval);
      }
      derived_ = true;
    }
    // The arrays are wholly in memory, so the rows stay where they are until Done.
    rows_.resize(dinfo_.total_iMCU_rows);
    auto* mem = dinfo_.mem;
    auto* common = reinterpret_cast<j_common_ptr>(&dinfo_);
    for (JDIMENSION r = 0; r < dinfo_.total_iMCU_rows; ++r) {
      JBLOCKARRAY y = mem->access_virt_barray(common, coefficients[0], 2 * r, 2, FALSE);
      rows_[r] = {y[0], y[1], mem->access_virt_barray(common, coefficients[1], r, 1, FALSE)[0],
                  mem->access_virt_barray(common, coefficients[2], r, 1, FALSE)[0]};
    }
    return true;
  }
  void Done() { jpeg_abort_decompress(&dinfo_); }

  int MCUsPerRow() const { return static_cast<int>(dinfo_.MCUs_per_row); }
  const std::vector<Row>& Rows() const { return rows_; }
  // The Huffman codes of component `ci` (0 Y, 1 Cb, 2 Cr).
  const detail::HuffmanCodes& DC(int ci) const { return dc_[ci]; }
  const detail::HuffmanCodes& AC(int ci) const { return ac_[ci]; }

 private:
  jpeg_decompress_struct dinfo_{};
  ErrorManager err_{};
  std::vector<Row> rows_;
  bool derived_ = false;  // the tables are the defaults', the same every time
  detail::HuffmanCodes dc_[3], ac_[3];
};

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
      --active_;
      finished_.notify_all();
    }
  }

  void work(size_t slot) {
    while (true) {
      const size_t i = next_.fetch_add(1);
      if (i >= count_) return;
      (*job_)(i, slot);
      std::lock_guard lock(mu_);
      if (++done_ == count_) finished_.notify_all();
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

// A strip is encoded whole by libjpeg when more than this share of its MCUs changed: the
// coefficient road costs about twice as much per MCU.
constexpr int kDirectShareDivisor = 2;
// Strips a libjpeg encoding of changed MCU columns spans at most, so that the coefficients
// read back stay small and the work can be shared.
constexpr int kRectStrips = 8;
// The work (in MCUs encoded by libjpeg; a re-coded MCU counts twice) below which the
// caller does it alone: waking the threads would cost more than it saves.
constexpr int kSpreadWork = 2000;

// MCUs [from, to) of a strip coded anew in this frame.
struct Fresh {
  int from = 0, to = 0;
  std::vector<uint8_t> bits;
  uint64_t bitCount = 0;
  std::vector<uint32_t> starts;  // each MCU's first bit
};

struct Strip {
  std::vector<uint8_t> bytes;  // the entropy-coded segment, stuffed
  // Whether bits, offsets and dc describe bytes (the strip was coded here, not whole by
  // libjpeg), so that single MCUs can be coded again.
  bool indexed = false;
  std::vector<uint8_t> bits;           // the segment before stuffing
  std::vector<uint32_t> offsets;       // each MCU's first bit in bits, and their end
  std::vector<std::array<int, 3>> dc;  // each MCU's last DC of Y, Cb and Cr
  std::vector<uint8_t> spareBits;      // the next bits and offsets, kept for their memory
  std::vector<uint32_t> spareOffsets;
  enum class Plan { kKeep, kDirect, kCoded } plan = Plan::kKeep;
  std::vector<Fresh> fresh;  // this frame's, left to right; their buffers kept
  size_t freshUsed = 0;
};

// A piece of work: strips [first, last) whole by libjpeg, or their MCUs [from, to).
struct Job {
  bool direct;
  int first, last;
  int from, to;
};

struct Slot {
  std::unique_ptr<Compressor> compressor;  // made on use
  std::unique_ptr<CoefficientReader> reader;
  std::vector<uint8_t> scratch;
};

}  // namespace

struct StripJPEGEncoder::State {
  State(int quality, int threads) : quality(std::clamp(quality, 1, 100)), workers(threads) {
    slots.resize(workers.Slots());
  }

  void Reset(int w, int h, int count) {
    width = w;
    height = h;
    header.clear();
    strips.clear();
    strips.resize(static_cast<size_t>(count));
    pending = std::make_unique<std::atomic<int>[]>(static_cast<size_t>(count));
    versions.clear();
    known = false;
  }

  const int quality;
  Workers workers;
  std::vector<Slot> slots;  // one per worker slot
  int width = 0, height = 0;
  std::vector<uint8_t> header;  // for the whole frame, its height patched in
  std::vector<Strip> strips;
  std::unique_ptr<std::atomic<int>[]> pending;  // per strip: its coded pieces still at work
  std::vector<uint64_t> versions;               // the last frame's tile numbers, when known
  bool known = false;
  std::vector<uint64_t> rowTiles;  // tile numbers made from row numbers
  std::vector<Job> jobs;
};

namespace {

// MCUs [f.from, f.to) of a strip from the blocks of one MCU row, the DC predictors as they
// stand after MCU f.from - 1; their last DCs go to dc.
void codeMCUs(Fresh& f, const CoefficientReader& reader, const CoefficientReader::Row& row,
              std::vector<std::array<int, 3>>& dc) {
  detail::BitWriter out(f.bits);
  const int n = f.to - f.from;
  f.starts.resize(static_cast<size_t>(n));
  std::array<int, 3> last =
      f.from == 0 ? std::array<int, 3>{} : dc[static_cast<size_t>(f.from - 1)];
  const auto& dcY = reader.DC(0);
  const auto& acY = reader.AC(0);
  for (int k = 0; k < n; ++k) {
    out.Reserve(6 * detail::kMaxBlockBytes);
    f.starts[static_cast<size_t>(k)] = static_cast<uint32_t>(out.Bits());
    detail::CodeBlock(out, row.y0[2 * k], last[0], dcY, acY);
    detail::CodeBlock(out, row.y0[2 * k + 1], last[0], dcY, acY);
    detail::CodeBlock(out, row.y1[2 * k], last[0], dcY, acY);
    detail::CodeBlock(out, row.y1[2 * k + 1], last[0], dcY, acY);
    detail::CodeBlock(out, row.cb[k], last[1], reader.DC(1), reader.AC(1));
    detail::CodeBlock(out, row.cr[k], last[2], reader.DC(2), reader.AC(2));
    dc[static_cast<size_t>(f.from + k)] = last;
  }
  f.bitCount = out.Bits();
  out.Finish();
}

// The strip's new segment: its cached bits with this frame's fresh pieces in their place.
void assemble(Strip& strip, int columns) {
  detail::BitWriter out(strip.spareBits);
  strip.spareOffsets.resize(static_cast<size_t>(columns) + 1);
  auto keep = [&](int a, int b) {  // cached MCUs [a, b), shifted to where they go now
    if (a >= b) return;
    const uint32_t start = strip.offsets[static_cast<size_t>(a)];
    const auto base = static_cast<uint32_t>(out.Bits());
    for (int m = a; m < b; ++m)
      strip.spareOffsets[static_cast<size_t>(m)] =
          strip.offsets[static_cast<size_t>(m)] - start + base;
    out.Copy(strip.bits.data(), start, strip.offsets[static_cast<size_t>(b)] - start);
  };
  int done = 0;
  for (size_t i = 0; i < strip.freshUsed; ++i) {
    const Fresh& f = strip.fresh[i];
    keep(done, f.from);
    const auto base = static_cast<uint32_t>(out.Bits());
    for (int k = 0; k < f.to - f.from; ++k)
      strip.spareOffsets[static_cast<size_t>(f.from + k)] = base + f.starts[static_cast<size_t>(k)];
    out.Copy(f.bits.data(), 0, f.bitCount);
    done = f.to;
  }
  keep(done, columns);
  strip.spareOffsets[static_cast<size_t>(columns)] = static_cast<uint32_t>(out.Bits());
  const size_t bytes = out.Finish();
  std::swap(strip.bits, strip.spareBits);
  std::swap(strip.offsets, strip.spareOffsets);
  detail::StuffBytes({strip.bits.data(), bytes}, strip.bytes);
  strip.indexed = true;
}

}  // namespace

StripJPEGEncoder::StripJPEGEncoder(int quality, int threads)
    : state_(std::make_unique<State>(quality, std::max(threads, 0))) {}

StripJPEGEncoder::~StripJPEGEncoder() = default;

namespace {

base::Result<std::vector<uint8_t>> intoVector(
    const std::function<base::Result<void>(const std::function<uint8_t*(size_t)>&)>& encode) {
  std::vector<uint8_t> jpeg;
  PELKO_RETURN_IF_ERROR(encode([&](size_t size) {
    jpeg.resize(size);
    return jpeg.data();
  }));
  return jpeg;
}

}  // namespace

base::Result<std::vector<uint8_t>> StripJPEGEncoder::Encode(const ImageView& image,
                                                            std::span<const uint64_t> rowVersions) {
  return intoVector([&](const auto& place) { return EncodeTo(image, rowVersions, place); });
}

base::Result<std::vector<uint8_t>> StripJPEGEncoder::EncodeTiles(
    const ImageView& image, std::span<const uint64_t> tileVersions) {
  return intoVector([&](const auto& place) { return EncodeTilesTo(image, tileVersions, place); });
}

base::Result<void> StripJPEGEncoder::EncodeTo(const ImageView& image,
                                              std::span<const uint64_t> rowVersions,
                                              const std::function<uint8_t*(size_t)>& place) {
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
  return EncodeTilesTo(image, tiles, place);
}

base::Result<void> StripJPEGEncoder::EncodeTilesTo(const ImageView& image,
                                                   std::span<const uint64_t> tileVersions,
                                                   const std::function<uint8_t*(size_t)>& place) {
  PELKO_RETURN_IF_ERROR(checkSize(image));
  State& s = *state_;
  const int count = (image.Height + kStripRows - 1) / kStripRows;
  const int cols = (image.Width + kStripRows - 1) / kStripRows;
  // Another size: nothing of the last frame can be reused.
  if (image.Width != s.width || image.Height != s.height) s.Reset(image.Width, image.Height, count);
  const bool tilesKnown = tileVersions.size() == static_cast<size_t>(count) * cols;
  bool reuse = s.known && tilesKnown && !s.header.empty();
  // A number lower than the last frame's belongs to another numbering: equal numbers
  // would not mean equal pixels there.
  for (size_t i = 0; reuse && i < tileVersions.size(); ++i)
    if (tileVersions[i] < s.versions[i]) reuse = false;

  // Plan each strip and cut the work into jobs.
  s.jobs.clear();
  int direct = 0, work = 0;
  uint64_t coded = 0;
  std::vector<size_t> open, next;  // jobs of coded MCUs that end at this strip
  for (int i = 0; i < count; ++i) {
    Strip& strip = s.strips[static_cast<size_t>(i)];
    strip.plan = Strip::Plan::kKeep;
    strip.freshUsed = 0;
    int changed = cols;
    if (reuse && !strip.bytes.empty()) {
      const uint64_t* now = tileVersions.data() + static_cast<size_t>(i) * cols;
      const uint64_t* was = s.versions.data() + static_cast<size_t>(i) * cols;
      changed = 0;
      for (int m = 0; m < cols;) {
        if (now[m] == was[m]) {
          ++m;
          continue;
        }
        int b = m;
        while (b < cols && now[b] != was[b]) ++b;
        changed += b - m;
        // The MCU after a run is coded again too: its DC differences follow from the run.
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
      if (changed == 0) continue;
    }
    if (changed * kDirectShareDivisor > cols || strip.bytes.empty()) {
      strip.plan = Strip::Plan::kDirect;
      strip.freshUsed = 0;
      ++direct;
      work += cols;
      continue;
    }
    strip.plan = Strip::Plan::kCoded;
    if (!strip.indexed) {  // once through the coefficients, whole, to learn where MCUs start
      strip.fresh[0].from = 0;
      strip.fresh[0].to = cols;
      strip.freshUsed = 1;
    }
    strip.dc.resize(static_cast<size_t>(cols));
    s.pending[static_cast<size_t>(i)] = static_cast<int>(strip.freshUsed);
    next.clear();
    for (size_t k = 0; k < strip.freshUsed; ++k) {
      const Fresh& f = strip.fresh[k];
      coded += static_cast<uint64_t>(f.to - f.from);
      work += 2 * (f.to - f.from);
      auto same = std::ranges::find_if(open, [&](size_t j) {
        const Job& job = s.jobs[j];
        return job.last == i && job.from == f.from && job.to == f.to &&
               job.last - job.first < kRectStrips;
      });
      if (same != open.end()) {
        s.jobs[*same].last = i + 1;
        next.push_back(*same);
      } else {
        next.push_back(s.jobs.size());
        s.jobs.push_back({false, i, i + 1, f.from, f.to});
      }
    }
    std::swap(open, next);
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
    s.jobs.push_back({true, i, end, 0, cols});
    i = end;
  }

  std::mutex failMu;
  std::string failure;
  auto fail = [&](std::string error) {
    std::lock_guard lock(failMu);
    failure = error.empty() ? "unexpected encoder output" : std::move(error);
  };
  const bool needHeader = s.header.empty();
  s.workers.Run(
      s.jobs.size(),
      [&](size_t j, size_t slotIndex) {
        Slot& slot = s.slots[slotIndex];
        if (!slot.compressor) slot.compressor = std::make_unique<Compressor>();
        const Job job = s.jobs[j];
        const int y0 = job.first * kStripRows, y1 = std::min(job.last * kStripRows, image.Height);
        std::string error;
        size_t length = 0;
        if (job.direct) {
          Layout layout;
          if (!slot.compressor->Encode(image, y0, y1, s.quality, true, slot.scratch, length,
                                       error) ||
              !Parse({slot.scratch.data(), length}, layout) ||
              layout.segments.size() != static_cast<size_t>(job.last - job.first))
            return fail(error);
          const auto at = [&](size_t k) {
            return slot.scratch.begin() + static_cast<ptrdiff_t>(k);
          };
          for (int i = job.first; i < job.last; ++i) {
            const auto [b, e] = layout.segments[static_cast<size_t>(i - job.first)];
            Strip& strip = s.strips[static_cast<size_t>(i)];
            strip.bytes.assign(at(b), at(e));
            strip.indexed = false;
          }
          // The headers are those of the whole frame but for its height.
          if (needHeader && job.first == 0) {
            s.header.assign(at(0), at(layout.headerEnd));
            s.header[layout.heightAt] = static_cast<uint8_t>(image.Height >> 8);
            s.header[layout.heightAt + 1] = static_cast<uint8_t>(image.Height & 0xFF);
          }
          return;
        }
        // The changed columns alone: a 16-px aligned start keeps the chroma downsampling in
        // step, and a piece that reaches the right edge pads it as the whole frame does.
        if (!slot.reader) slot.reader = std::make_unique<CoefficientReader>();
        const int x0 = job.from * kStripRows;
        const int x1 = std::min(job.to * kStripRows, image.Width);
        const ImageView columns{x1 - x0, image.Height, image.Stride,
                                image.Pixels + static_cast<size_t>(x0) * kBytesPerPixel};
        if (!slot.compressor->Encode(columns, y0, y1, s.quality, false, slot.scratch, length,
                                     error) ||
            !slot.reader->Read({slot.scratch.data(), length}, error))
          return fail(error);
        if (slot.reader->MCUsPerRow() != job.to - job.from ||
            slot.reader->Rows().size() != static_cast<size_t>(job.last - job.first)) {
          slot.reader->Done();
          return fail("");
        }
        for (int i = job.first; i < job.last; ++i) {
          Strip& strip = s.strips[static_cast<size_t>(i)];
          auto f = std::find_if(strip.fresh.begin(),
                                strip.fresh.begin() + static_cast<ptrdiff_t>(strip.freshUsed),
                                [&](const Fresh& x) { return x.from == job.from; });
          codeMCUs(*f, *slot.reader, slot.reader->Rows()[static_cast<size_t>(i - job.first)],
                   strip.dc);
          if (s.pending[static_cast<size_t>(i)].fetch_sub(1) == 1) assemble(strip, cols);
        }
        slot.reader->Done();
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
  mcusCoded_ += coded;

  size_t total = s.header.size();  // and two bytes a strip: the markers after it, RSTn or EOI
  for (const auto& strip : s.strips) total += strip.bytes.size() + 2;
  uint8_t* out = place(total);
  out = std::copy(s.header.begin(), s.header.end(), out);
  for (int i = 0; i < count; ++i) {
    if (i > 0) {  // RST0..RST7 in turn
      *out++ = 0xFF;
      *out++ = static_cast<uint8_t>(0xD0 + (i - 1) % 8);
    }
    const auto& bytes = s.strips[static_cast<size_t>(i)].bytes;
    out = std::copy(bytes.begin(), bytes.end(), out);
  }
  *out++ = 0xFF;
  *out = 0xD9;
  return base::Ok();
}

}  // namespace imaging
