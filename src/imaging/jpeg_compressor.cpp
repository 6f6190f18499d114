#include "imaging/jpeg_compressor.h"

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <vector>

namespace imaging::detail {

static_assert(kMaxCompressDimension == JPEG_MAX_DIMENSION);

namespace {

// The rows libjpeg takes at a time: an MCU row at 4:2:0.
constexpr int kMCURows = 16;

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

// The memory libjpeg takes for one encoding (its JPOOL_IMAGE), kept for the next: libjpeg
// mallocs it afresh for every encoding and frees it after, and pieces of varying width
// between allocations of other threads walk the heap up page by page, each fresh page a
// fault. Requests are served in order from blocks that stay; when the encoding ends the
// blocks are handed out again from the first. The permanent pool stays libjpeg's.
class ImageMemory {
 public:
  // Installs itself in the memory manager of `cinfo`, which it must outlive.
  void Install(j_common_ptr cinfo) {
    base_ = *cinfo->mem;
    cinfo->client_data = this;
    cinfo->mem->alloc_small = allocSmall;
    cinfo->mem->alloc_large = allocLarge;
    cinfo->mem->alloc_sarray = allocSArray;
    cinfo->mem->alloc_barray = allocBArray;
    cinfo->mem->free_pool = freePool;
  }
  ~ImageMemory() {
    for (Block& b : blocks_) std::free(b.bytes);
  }

 private:
  // libjpeg-turbo's SIMD code reads and writes rows in whole vectors.
  static constexpr size_t kAlign = 64;
  static constexpr size_t kBlockSize = 1 << 20;
  struct Block {
    uint8_t* bytes;
    size_t size;
  };

  static ImageMemory& of(j_common_ptr cinfo) {
    return *static_cast<ImageMemory*>(cinfo->client_data);
  }
  static size_t rounded(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

  void* take(size_t size) {
    size = rounded(std::max<size_t>(size, 1));
    for (; next_ < blocks_.size(); ++next_, used_ = 0) {
      Block& b = blocks_[next_];
      if (b.size - used_ >= size) {
        void* at = b.bytes + used_;
        used_ += size;
        return at;
      }
    }
    const size_t bytes = std::max(size, kBlockSize);
    auto* fresh = static_cast<uint8_t*>(std::aligned_alloc(kAlign, bytes));
    if (!fresh) return nullptr;
    blocks_.push_back({fresh, bytes});
    next_ = blocks_.size() - 1;
    used_ = size;
    return fresh;
  }

  static void* allocSmall(j_common_ptr cinfo, int pool, size_t size) {
    ImageMemory& m = of(cinfo);
    if (pool == JPOOL_IMAGE)
      if (void* at = m.take(size)) return at;
    return m.base_.alloc_small(cinfo, pool, size);  // it reports a failure
  }
  static void* allocLarge(j_common_ptr cinfo, int pool, size_t size) {
    ImageMemory& m = of(cinfo);
    if (pool == JPOOL_IMAGE)
      if (void* at = m.take(size)) return at;
    return m.base_.alloc_large(cinfo, pool, size);
  }
  template <typename Row>
  static Row* rows(j_common_ptr cinfo, int pool, size_t row_bytes, JDIMENSION count) {
    ImageMemory& m = of(cinfo);
    if (pool != JPOOL_IMAGE) return nullptr;
    auto** list = static_cast<Row**>(m.take(count * sizeof(Row*)));
    auto* bytes = static_cast<uint8_t*>(m.take(rounded(row_bytes) * count));
    if (!list || !bytes) return nullptr;
    for (JDIMENSION i = 0; i < count; ++i)
      list[i] = reinterpret_cast<Row*>(bytes + i * rounded(row_bytes));
    return reinterpret_cast<Row*>(list);
  }
  static JSAMPARRAY allocSArray(j_common_ptr cinfo, int pool, JDIMENSION per_row,
                                JDIMENSION count) {
    if (auto* made = rows<JSAMPROW>(cinfo, pool, per_row * sizeof(JSAMPLE), count))
      return reinterpret_cast<JSAMPARRAY>(made);
    return of(cinfo).base_.alloc_sarray(cinfo, pool, per_row, count);
  }
  static JBLOCKARRAY allocBArray(j_common_ptr cinfo, int pool, JDIMENSION per_row,
                                 JDIMENSION count) {
    if (auto* made = rows<JBLOCKROW>(cinfo, pool, per_row * sizeof(JBLOCK), count))
      return reinterpret_cast<JBLOCKARRAY>(made);
    return of(cinfo).base_.alloc_barray(cinfo, pool, per_row, count);
  }
  static void freePool(j_common_ptr cinfo, int pool) {
    ImageMemory& m = of(cinfo);
    if (pool == JPOOL_IMAGE) m.next_ = m.used_ = 0;
    m.base_.free_pool(cinfo, pool);
  }

  jpeg_memory_mgr base_{};  // libjpeg's own functions
  std::vector<Block> blocks_;
  size_t next_ = 0, used_ = 0;  // where the next request is served
};

}  // namespace

struct Compressor::State {
  jpeg_compress_struct cinfo{};
  ErrorManager err{};
  VectorDestination dest{};
  ImageMemory memory;
};

Compressor::Compressor() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.cinfo.err = jpeg_std_error(&s.err.pub);
  s.err.pub.error_exit = onError;
  s.err.pub.emit_message = onMessage;
  jpeg_create_compress(&s.cinfo);
  s.memory.Install(reinterpret_cast<j_common_ptr>(&s.cinfo));
  s.dest.pub.init_destination = initDestination;
  s.dest.pub.empty_output_buffer = emptyOutputBuffer;
  s.dest.pub.term_destination = termDestination;
  s.cinfo.dest = &s.dest.pub;
}

Compressor::~Compressor() { jpeg_destroy_compress(&state_->cinfo); }

MCUReader::Table Compressor::DCTable(int ci) const {
  const jpeg_compress_struct& cinfo = state_->cinfo;
  const JHUFF_TBL* t = cinfo.dc_huff_tbl_ptrs[cinfo.comp_info[ci].dc_tbl_no];
  return {t->bits, t->huffval};
}

MCUReader::Table Compressor::ACTable(int ci) const {
  const jpeg_compress_struct& cinfo = state_->cinfo;
  const JHUFF_TBL* t = cinfo.ac_huff_tbl_ptrs[cinfo.comp_info[ci].ac_tbl_no];
  return {t->bits, t->huffval};
}

bool Compressor::Encode(const ImageView& image, int y0, int y1, int quality, bool restarts,
                        std::vector<uint8_t>& out, size_t& length, std::string& error) {
  jpeg_compress_struct& cinfo = state_->cinfo;
  state_->dest.out = &out;
  state_->dest.used = 0;
  if (setjmp(state_->err.jump)) {
    jpeg_abort_compress(&cinfo);
    error = state_->err.message;
    return false;
  }
  cinfo.image_width = static_cast<JDIMENSION>(image.Width);
  cinfo.image_height = static_cast<JDIMENSION>(y1 - y0);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.dct_method = quality >= 96 ? JDCT_ISLOW : JDCT_FASTEST;
  jpeg_set_colorspace(&cinfo, JCS_YCbCr);
  cinfo.comp_info[0].h_samp_factor = 2;
  cinfo.comp_info[0].v_samp_factor = 2;
  for (int c = 1; c < 3; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  cinfo.restart_in_rows = restarts ? 1 : 0;
  jpeg_start_compress(&cinfo, TRUE);
  JSAMPROW rows[kMCURows];
  while (cinfo.next_scanline < cinfo.image_height) {
    const int next = static_cast<int>(cinfo.next_scanline);
    const int n = std::min(kMCURows, (y1 - y0) - next);
    for (int i = 0; i < n; ++i)
      rows[i] =
          const_cast<JSAMPROW>(image.Pixels + static_cast<size_t>(y0 + next + i) * image.Stride);
    jpeg_write_scanlines(&cinfo, rows, static_cast<JDIMENSION>(n));
  }
  jpeg_finish_compress(&cinfo);
  length = state_->dest.used;
  return true;
}

MCUReader DefaultMCUReader() {
  Compressor c;
  const uint8_t pixels[16 * 16 * 4] = {};
  std::vector<uint8_t> out;
  size_t length = 0;
  std::string error;
  (void)c.Encode({16, 16, 16 * 4, pixels}, 0, 16, 50, false, out, length, error);
  return MCUReader(c.DCTable(0), c.ACTable(0), c.DCTable(1), c.ACTable(1));
}

}  // namespace imaging::detail
