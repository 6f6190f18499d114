#include "imaging/strip_jpeg.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "imaging/jpeg_compressor.h"
#include "imaging/jpeg_entropy.h"
#include "imaging/jpeg_layout.h"
#include "imaging/strip_plan.h"
#include "imaging/strip_splice.h"
#include "imaging/strip_workers.h"

namespace imaging {
namespace {

base::Error encodeError(std::string text) {
  return base::Wrap("JPEG encode: ", base::Error(std::move(text)));
}

base::Result<void> checkSize(const ImageView& image) {
  if (image.Width <= 0 || image.Height <= 0 || image.Width > detail::kMaxCompressDimension ||
      image.Height > detail::kMaxCompressDimension || !image.Pixels)
    return base::Fail(
        encodeError(fmt::format("invalid image size {}x{}", image.Width, image.Height)));
  return base::Ok();
}

// What one worker slot keeps between jobs.
struct Slot {
  std::unique_ptr<detail::Compressor> compressor;  // made on use
  std::vector<uint8_t> scratch;
  size_t longest = 0;  // the longest JPEG of its jobs so far
  detail::JPEGLayout layout;
};

base::Result<std::vector<uint8_t>> joined(const base::Result<JPEGPieces>& pieces) {
  if (!pieces) return base::Fail(pieces.error());
  return pieces->Joined();
}

}  // namespace

base::Result<std::vector<uint8_t>> encodeJPEGWithRestarts(const ImageView& image, int quality,
                                                          bool restartEveryRow) {
  PELKO_RETURN_IF_ERROR(checkSize(image));
  detail::Compressor c;
  std::vector<uint8_t> out;
  size_t length = 0;
  std::string error;
  if (!c.Encode(image, 0, image.Height, std::clamp(quality, 1, 100), restartEveryRow, out, length,
                error))
    return base::Fail(encodeError(error));
  out.resize(length);
  return out;
}

struct StripJPEGEncoder::State {
  State(int quality, int threads)
      : quality(std::clamp(quality, 1, 100)),
        reader(detail::DefaultMCUReader()),
        segments(std::make_shared<detail::Segments>(0)),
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

  // Whether MCUs may keep the last frame's bytes by their numbers in `tileVersions`.
  bool Reusable(std::span<const uint64_t> tileVersions, bool tilesKnown) const {
    if (!known || !tilesKnown || !header) return false;
    // A number lower than the last frame's belongs to another numbering: equal numbers
    // would not mean equal pixels there.
    bool back = false;
    for (size_t i = 0; i < tileVersions.size(); ++i) back |= tileVersions[i] < versions[i];
    return !back;
  }

  // Runs the planned jobs; the first failure's text, empty when none failed.
  std::string RunJobs(const ImageView& image, int count, int columns) {
    std::mutex failMu;
    std::string failure;
    const bool needHeader = !header;
    workers.Run(
        plan.jobs.size(),
        [&](size_t j, size_t slotIndex) {
          std::string error;
          if (runJob(plan.jobs[j], slots[slotIndex], image, count, columns, needHeader, error))
            return;
          std::lock_guard lock(failMu);
          failure = error.empty() ? "unexpected encoder output" : std::move(error);
        },
        plan.Spread());
    if (needHeader && failure.empty()) keepSpares();
    return failure;
  }

  // After the first frame of a size: buffers for the segments of the frames that may still be
  // in flight, written once to this frame's sizes, and room in every slot for twice the
  // longest job of this frame. Made later, when one more frame happens to be held mid-stream
  // or a slot first meets a larger job, each would be fresh pages of the heap.
  void keepSpares() {
    size_t longest = 0;
    for (const Slot& slot : slots) longest = std::max(longest, slot.longest);
    for (Slot& slot : slots)
      if (slot.scratch.size() < 2 * longest) slot.scratch.resize(2 * longest);
    std::vector<std::shared_ptr<std::vector<uint8_t>>> spares;
    spares.reserve(3 * strips.size());
    for (int k = 0; k < 3; ++k)
      for (const auto& strip : strips) {
        const size_t bytes = strip.bytes ? strip.bytes->size() : 0;
        auto& spare = spares.emplace_back(detail::TakeSegment(*segments, bytes));
        spare->resize(spare->capacity());
      }
  }  // back to the pool

  // The frame as its pieces: the headers, then every strip.
  JPEGPieces Pieces() const {
    JPEGPieces pieces;
    pieces.Parts.reserve(strips.size() + 1);
    pieces.Parts.push_back(header);
    for (const auto& strip : strips) pieces.Parts.push_back(strip.bytes);
    for (const auto& part : pieces.Parts) pieces.Size += part->size();
    return pieces;
  }

  const int quality;
  const detail::MCUReader reader;
  const std::shared_ptr<detail::Segments> segments;
  detail::Workers workers;
  std::vector<Slot> slots;  // one per worker slot
  int width = 0, height = 0;
  // For the whole frame, its height patched in; null until the first encoding.
  std::shared_ptr<std::vector<uint8_t>> header;
  std::vector<detail::Strip> strips;
  std::unique_ptr<std::atomic<int>[]> pending;  // per strip: its fresh pieces still at work
  std::vector<uint64_t> versions;               // the last frame's tile numbers, when known
  bool known = false;
  std::vector<uint64_t> rowTiles;  // tile numbers made from row numbers
  detail::FramePlan plan;

 private:
  // Encodes the columns of one job with libjpeg and takes its strips' segments from it.
  bool runJob(const detail::Job& job, Slot& slot, const ImageView& image, int count, int columns,
              bool needHeader, std::string& error) {
    if (!slot.compressor) slot.compressor = std::make_unique<detail::Compressor>();
    const int y0 = job.first * kStripRows, y1 = std::min(job.last * kStripRows, image.Height);
    // Columns from one MCU before the first fresh one: a 16-px aligned start keeps the
    // chroma downsampling in step, and columns that reach the right edge are padded as in
    // the whole frame.
    const int before = job.direct ? 0 : std::min(job.from, 1);
    const int x0 = (job.from - before) * kStripRows;
    const int x1 = std::min((job.to + (job.throughNext ? 1 : 0)) * kStripRows, image.Width);
    const ImageView part{x1 - x0, image.Height, image.Stride,
                         image.Pixels + static_cast<size_t>(x0) * kBytesPerPixel};
    size_t length = 0;
    if (!slot.compressor->Encode(part, y0, y1, quality, true, slot.scratch, length, error) ||
        !detail::ReadLayout({slot.scratch.data(), length}, slot.layout) ||
        slot.layout.segments.size() != static_cast<size_t>(job.last - job.first))
      return false;
    slot.longest = std::max(slot.longest, length);
    if (job.direct) {
      keepWhole(job, slot, image.Height, count, needHeader);
      return true;
    }
    return splice(job, before != 0, slot, count, columns);
  }

  // Segment i of the job's encoding in the slot's scratch.
  static std::span<const uint8_t> segment(const detail::Job& job, const Slot& slot, int i) {
    const auto [b, e] = slot.layout.segments[static_cast<size_t>(i - job.first)];
    return {slot.scratch.data() + b, e - b};
  }

  // Strips that libjpeg encoded whole take their segments as they are.
  void keepWhole(const detail::Job& job, const Slot& slot, int imageHeight, int count,
                 bool needHeader) {
    for (int i = job.first; i < job.last; ++i) {
      detail::Strip& strip = strips[static_cast<size_t>(i)];
      const auto bytes = segment(job, slot, i);
      auto fresh = detail::TakeSegment(*segments, bytes.size() + 2);
      fresh->assign(bytes.begin(), bytes.end());
      detail::EndSegment(*fresh, i, count);
      strip.bytes = std::move(fresh);
      strip.indexed = false;
    }
    // The headers are those of the whole frame but for its height.
    if (needHeader && job.first == 0) {
      auto made = std::make_shared<std::vector<uint8_t>>(
          slot.scratch.begin(),
          slot.scratch.begin() + static_cast<ptrdiff_t>(slot.layout.headerEnd));
      (*made)[slot.layout.heightAt] = static_cast<uint8_t>(imageHeight >> 8);
      (*made)[slot.layout.heightAt + 1] = static_cast<uint8_t>(imageHeight & 0xFF);
      header = std::move(made);
    }
  }

  // The fresh MCUs of the job's strips, found in its encoding (`before`: it starts one MCU
  // early); the last piece of a strip to be done assembles its new segment.
  bool splice(const detail::Job& job, bool before, Slot& slot, int count, int columns) {
    for (int i = job.first; i < job.last; ++i) {
      detail::Strip& strip = strips[static_cast<size_t>(i)];
      detail::Fresh& f = *std::find_if(
          strip.fresh.begin(), strip.fresh.begin() + static_cast<ptrdiff_t>(strip.freshUsed),
          [&](const detail::Fresh& x) { return x.from == job.from; });
      const size_t bytes = detail::UnstuffBytes(segment(job, slot, i), f.bits);
      f.startBit = before ? reader.Skip(f.bits.data(), 0) : 0;
      if (before && f.startBit == 0) return false;
      const int n = job.to - job.from;
      const uint64_t end = job.throughNext ? detail::FreshEnd(f, bytes, strip) : 0;
      if (end != 0) {
        f.starts.clear();
        f.bitCount = end - f.startBit;
      } else {  // read every MCU, the kept one at the end too
        const int read = n + (job.throughNext ? 1 : 0);
        f.starts.resize(static_cast<size_t>(read) + 1);
        if (!detail::FindMCUs(reader, f.bits.data(), bytes, f.startBit, read, f.startBit,
                              f.starts.data()))
          return false;
        f.bitCount = f.starts[static_cast<size_t>(n)];
      }
      if (pending[static_cast<size_t>(i)].fetch_sub(1) == 1 &&
          !detail::Assemble(strip, i, count, columns, reader, *segments))
        return false;
    }
    return true;
  }
};

StripJPEGEncoder::StripJPEGEncoder(int quality, int threads)
    : state_(std::make_unique<State>(quality, std::max(threads, 0))) {}

StripJPEGEncoder::~StripJPEGEncoder() = default;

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
  if (!detail::PlanFrame(s.strips, cols, s.Reusable(tileVersions, tilesKnown), tileVersions,
                         s.versions, s.reader, s.workers.Slots(), s.pending.get(), s.plan)) {
    s.Reset(0, 0, 0);
    return base::Fail(encodeError("unexpected encoder output"));
  }
  if (const std::string failure = s.RunJobs(image, count, cols); !failure.empty()) {
    s.Reset(0, 0, 0);  // nothing half-made is reused
    return base::Fail(encodeError(failure));
  }
  s.known = tilesKnown;
  if (tilesKnown) s.versions.assign(tileVersions.begin(), tileVersions.end());
  for (const detail::Strip& strip : s.strips)
    if (strip.plan != detail::Strip::Plan::kKeep) ++stripsEncoded_;
  mcusCoded_ += s.plan.spliced;
  return s.Pieces();
}

std::vector<uint8_t> JPEGPieces::Joined() const {
  std::vector<uint8_t> jpeg;
  JoinTo(jpeg);
  return jpeg;
}

void JPEGPieces::JoinTo(std::vector<uint8_t>& out) const {
  out.clear();
  out.reserve(Size);
  for (const auto& part : Parts) out.insert(out.end(), part->begin(), part->end());
}

}  // namespace imaging
