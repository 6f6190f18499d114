#include "imaging/strip_jpeg.h"

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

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

// Writes the JPEG into a vector that grows as needed and keeps its memory between uses.
struct VectorDestination {
  jpeg_destination_mgr pub;
  std::vector<uint8_t>* out;
};

void initDestination(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<VectorDestination*>(cinfo->dest);
  d->out->resize(std::max<size_t>(d->out->capacity(), 64 * 1024));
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
  d->out->resize(d->out->size() - d->pub.free_in_buffer);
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
  // (the fast DCT below quality 96) and, when asked, a restart marker every MCU row.
  bool Encode(const ImageView& image, int y0, int y1, int quality, bool restarts,
              std::vector<uint8_t>& out, std::string& error) {
    dest_.out = &out;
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

  // job(index, slot) for every index below count; slot 0 is the caller, others a thread.
  void Run(size_t count, const std::function<void(size_t, size_t)>& job) {
    if (threads_.empty() || count <= 1) {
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
  std::string error;
  if (!c.Encode(image, 0, image.Height, std::clamp(quality, 1, 100), restartEveryRow, out, error))
    return base::Fail(encodeError(error));
  return out;
}

struct StripJPEGEncoder::State {
  State(int quality, int threads) : quality(std::clamp(quality, 1, 100)), workers(threads) {
    compressors.resize(workers.Slots());
    scratch.resize(workers.Slots());
  }

  struct Strip {
    bool valid = false;  // bytes hold this strip's segment as of `version`
    uint64_t version = 0;
    std::vector<uint8_t> bytes;
  };

  const int quality;
  Workers workers;
  std::vector<std::unique_ptr<Compressor>> compressors;  // one per worker slot, made on use
  std::vector<std::vector<uint8_t>> scratch;             // one per worker slot
  int width = 0, height = 0;
  std::vector<uint8_t> header;  // for the whole frame, its height patched in
  std::vector<Strip> strips;
};

StripJPEGEncoder::StripJPEGEncoder(int quality, int threads)
    : state_(std::make_unique<State>(quality, std::max(threads, 0))) {}

StripJPEGEncoder::~StripJPEGEncoder() = default;

base::Result<std::vector<uint8_t>> StripJPEGEncoder::Encode(const ImageView& image,
                                                            std::span<const uint64_t> rowVersions) {
  std::vector<uint8_t> jpeg;
  PELKO_RETURN_IF_ERROR(EncodeTo(image, rowVersions, [&](size_t size) {
    jpeg.resize(size);
    return jpeg.data();
  }));
  return jpeg;
}

base::Result<void> StripJPEGEncoder::EncodeTo(const ImageView& image,
                                              std::span<const uint64_t> rowVersions,
                                              const std::function<uint8_t*(size_t)>& place) {
  PELKO_RETURN_IF_ERROR(checkSize(image));
  State& s = *state_;
  const int count = (image.Height + kStripRows - 1) / kStripRows;
  if (image.Width != s.width || image.Height != s.height) {
    // Another size: nothing of the last frame can be reused.
    s.width = image.Width;
    s.height = image.Height;
    s.header.clear();
    s.strips.assign(static_cast<size_t>(count), {});
  }
  const bool known = rowVersions.size() == static_cast<size_t>(image.Height);

  // Runs of changed strips, cut into pieces so that the workers share them; a small change
  // keeps to fewer threads, where waking them would cost more than it saves.
  std::vector<uint64_t> versions(static_cast<size_t>(count), 0);
  std::vector<int> changed;
  for (int i = 0; i < count; ++i) {
    State::Strip& strip = s.strips[static_cast<size_t>(i)];
    if (known) {
      const auto rows = rowVersions.subspan(
          static_cast<size_t>(i) * kStripRows,
          static_cast<size_t>(std::min(kStripRows, image.Height - i * kStripRows)));
      versions[static_cast<size_t>(i)] = *std::max_element(rows.begin(), rows.end());
    }
    if (!known || !strip.valid || strip.version != versions[static_cast<size_t>(i)])
      changed.push_back(i);
  }
  if (s.header.empty() && changed.empty()) changed.push_back(0);  // never happens: no header
  const size_t perPiece =
      std::max<size_t>(8, (changed.size() + s.workers.Slots() - 1) / s.workers.Slots());
  std::vector<std::pair<int, int>> pieces;  // strips [first, last)
  for (size_t k = 0; k < changed.size();) {
    size_t end = k + 1;
    while (end < changed.size() && changed[end] == changed[end - 1] + 1 && end - k < perPiece)
      ++end;
    pieces.emplace_back(changed[k], changed[end - 1] + 1);
    k = end;
  }

  std::mutex failMu;
  std::string failure;
  const bool needHeader = s.header.empty();
  s.workers.Run(pieces.size(), [&](size_t p, size_t slot) {
    auto& compressor = s.compressors[slot];
    if (!compressor) compressor = std::make_unique<Compressor>();
    std::vector<uint8_t>& out = s.scratch[slot];
    const auto [first, last] = pieces[p];
    std::string error;
    Layout layout;
    const bool ok =
        compressor->Encode(image, first * kStripRows, std::min(last * kStripRows, image.Height),
                           s.quality, true, out, error) &&
        Parse(out, layout) && layout.segments.size() == static_cast<size_t>(last - first);
    if (!ok) {
      std::lock_guard lock(failMu);
      failure = error.empty() ? "unexpected encoder output" : error;
      return;
    }
    for (int i = first; i < last; ++i) {
      const auto [b, e] = layout.segments[static_cast<size_t>(i - first)];
      s.strips[static_cast<size_t>(i)].bytes.assign(out.begin() + static_cast<ptrdiff_t>(b),
                                                    out.begin() + static_cast<ptrdiff_t>(e));
    }
    // The headers are those of the whole frame but for its height.
    if (needHeader && p == 0) {
      s.header.assign(out.begin(), out.begin() + static_cast<ptrdiff_t>(layout.headerEnd));
      s.header[layout.heightAt] = static_cast<uint8_t>(image.Height >> 8);
      s.header[layout.heightAt + 1] = static_cast<uint8_t>(image.Height & 0xFF);
    }
  });
  if (!failure.empty()) {
    for (int i : changed) s.strips[static_cast<size_t>(i)].valid = false;
    if (needHeader) s.header.clear();
    return base::Fail(encodeError(failure));
  }
  for (int i : changed) {
    State::Strip& strip = s.strips[static_cast<size_t>(i)];
    strip.valid = known;
    strip.version = versions[static_cast<size_t>(i)];
  }
  stripsEncoded_ += changed.size();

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
