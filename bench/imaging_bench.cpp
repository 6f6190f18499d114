// Per-frame costs of the image scaler, and the resampling candidates it was chosen from.
//
// The candidates resample with the same Catmull-Rom kernel, widened by the reduction
// factor: our fixed-point kernel (the product's, AVX2 and its plain fallback),
// stb_image_resize 0.97 and libswscale's bicubic with B = 0, C = 0.5. Only ours is in
// the product; the others live here so that the choice can be measured again. Each
// candidate also reports its largest difference from the double-precision reference
// (max_diff: any channel; max_diff_inner: 4-pixel border left out).
#include <benchmark/benchmark.h>
#include <stb_image_resize.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <map>
#include <memory>
#include <stdexcept>

#include "base/log.h"
#include "catmull_rom_reference.h"
#include "imaging/jpeg.h"
#include "imaging/resample_kernels.h"
#include "imaging/scaler.h"
#include "imaging/strip_jpeg.h"
#include "test_pictures.h"

namespace {

using imaging::Image;
using imaging::ImageView;

const capture::Frame& screen(int w, int h) {
  static std::map<std::pair<int, int>, capture::Frame> frames;
  auto [it, added] = frames.try_emplace({w, h});
  if (added) it->second = imaging::testpictures::ScreenFrame(w, h);
  return it->second;
}

ImageView view(int w, int h) { return imaging::FrameView(screen(w, h)).value(); }

void setRate(benchmark::State& state, int w, int h) {
  state.counters["Mpx/s"] =
      benchmark::Counter(double(w) * h / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// --- the scaler's operations ---

void BM_ForDisplay(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  const imaging::Scaler scaler(imaging::kDefaultVLMMaxDim, imaging::kDefaultVLMQuality,
                               imaging::kDefaultDisplayQuality);
  size_t bytes = 0;
  for (auto _ : state) bytes = scaler.ForDisplay(screen(w, h)).value().size();
  setRate(state, w, h);
  state.counters["jpeg_bytes"] = double(bytes);
}
BENCHMARK(BM_ForDisplay)->Args({1920, 1080})->Unit(benchmark::kMillisecond);

void BM_ForVLM(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  const imaging::Scaler scaler(imaging::kDefaultVLMMaxDim, imaging::kDefaultVLMQuality,
                               imaging::kDefaultDisplayQuality);
  base::LogCapture quiet;  // one log line per call
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = scaler.ForVLM(screen(w, h)).value().size();
    quiet.Clear();
  }
  setRate(state, w, h);
  state.counters["jpeg_bytes"] = double(bytes);
}
BENCHMARK(BM_ForVLM)->Args({2880, 1800})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

// A full-size screenshot JPEG (quality 80) refitted for a model.
void BM_ScaleJPEG(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  const imaging::Scaler scaler(imaging::kDefaultVLMMaxDim, imaging::kDefaultVLMQuality,
                               imaging::kDefaultDisplayQuality);
  const std::vector<uint8_t> input = imaging::encodeJPEG(view(w, h), 80).value();
  size_t bytes = 0;
  for (auto _ : state) bytes = scaler.ScaleJPEG(input).value().size();
  setRate(state, w, h);
  state.counters["jpeg_bytes"] = double(bytes);
}
BENCHMARK(BM_ScaleJPEG)->Args({2880, 1800})->Unit(benchmark::kMillisecond);

void BM_EncodeJPEG(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1)), q = int(state.range(2));
  for (auto _ : state) benchmark::DoNotOptimize(imaging::encodeJPEG(view(w, h), q));
  setRate(state, w, h);
}
BENCHMARK(BM_EncodeJPEG)
    ->Args({1920, 1080, 50})
    ->Args({3840, 2160, 50})
    ->Args({1024, 640, 50})
    ->Unit(benchmark::kMillisecond);

// The stream's strip encoder. Arg 2 says what changes each frame: 0 every MCU, 1 one strip
// (rows 160..175), 2 a 400×300 window at (700, 400) told by row numbers (whole strips
// re-encoded), 3 the same window told by tile numbers (its MCUs re-coded); arg 3 is the
// extra threads. The pixels stay: a change is the numbers alone, the work is the same.
// CPU time is the figure: the threads add none of their own work.
void BM_StripJPEG(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  const int change = int(state.range(2));
  imaging::StripJPEGEncoder encoder(50, int(state.range(3)));
  const int cols = (w + 15) / 16, strips = (h + 15) / 16;
  std::vector<uint64_t> rows(h, 1), tiles(size_t(cols) * strips, 1);
  const bool byTiles = change == 3;
  uint64_t v = 1;
  for (auto _ : state) {
    ++v;
    switch (change) {
      case 0:
        std::fill(rows.begin(), rows.end(), v);
        break;
      case 1:
        std::fill(rows.begin() + 160, rows.begin() + 176, v);
        break;
      case 2:
        std::fill(rows.begin() + 400, rows.begin() + 700, v);
        break;
      default:
        for (int ty = 400 / 16; ty <= 699 / 16; ++ty)
          std::fill_n(tiles.begin() + ty * cols + 700 / 16, 1099 / 16 - 700 / 16 + 1, v);
    }
    benchmark::DoNotOptimize(byTiles ? encoder.EncodeTiles(view(w, h), tiles)
                                     : encoder.Encode(view(w, h), rows));
  }
  setRate(state, w, h);
  state.counters["mcus_coded"] =
      benchmark::Counter(double(encoder.MCUsCoded()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StripJPEG)
    ->ArgNames({"w", "h", "change", "threads"})
    ->Args({1920, 1080, 0, 0})
    ->Args({1920, 1080, 0, 3})
    ->Args({1920, 1080, 1, 3})
    ->Args({1920, 1080, 2, 3})
    ->Args({1920, 1080, 3, 3})
    ->Args({1920, 1080, 3, 0})
    ->Args({3840, 2160, 0, 3})
    ->Args({3840, 2160, 2, 3})
    ->Args({3840, 2160, 3, 3})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

void BM_DecodeJPEG(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  const std::vector<uint8_t> input = imaging::encodeJPEG(view(w, h), 80).value();
  for (auto _ : state) benchmark::DoNotOptimize(imaging::decodeJPEG(input));
  setRate(state, w, h);
}
BENCHMARK(BM_DecodeJPEG)->Args({2880, 1800})->Unit(benchmark::kMillisecond);

// --- resampling candidates: 2880 × 1800 -> 1024 × 640 and 1920 × 1080 -> 1024 × 576 ---

int maxDifference(const Image& got, const Image& want, int border) {
  int worst = 0;
  for (int y = border; y < want.Height - border; ++y) {
    for (int x = border; x < want.Width - border; ++x) {
      for (int c = 0; c < imaging::kBytesPerPixel; ++c) {
        const size_t i = (size_t(y) * want.Width + x) * imaging::kBytesPerPixel + c;
        worst = std::max(worst, std::abs(int(got.Pixels[i]) - int(want.Pixels[i])));
      }
    }
  }
  return worst;
}

const Image& referenceFor(int sw, int sh, int dw, int dh) {
  static std::map<std::array<int, 4>, Image> cache;
  auto [it, added] = cache.try_emplace({sw, sh, dw, dh});
  if (added) it->second = imaging::reference::Resample(view(sw, sh), dw, dh);
  return it->second;
}

template <typename Resize>
void runCandidate(benchmark::State& state, Resize resize) {
  const int sw = int(state.range(0)), sh = int(state.range(1));
  const int dw = int(state.range(2)), dh = int(state.range(3));
  const ImageView src = view(sw, sh);
  Image out(dw, dh);
  for (auto _ : state) {
    resize(src, out);
    benchmark::ClobberMemory();
  }
  setRate(state, sw, sh);
  const Image& want = referenceFor(sw, sh, dw, dh);
  state.counters["max_diff"] = maxDifference(out, want, 0);
  state.counters["max_diff_inner"] = maxDifference(out, want, 4);
}

void BM_ResampleOwnAVX2(benchmark::State& state) {
  if (!imaging::detail::HaveAVX2()) {
    state.SkipWithError("no AVX2");
    return;
  }
  runCandidate(state, [](const ImageView& src, Image& out) {
    out = imaging::detail::ResampleWith(imaging::detail::Kernel::kAVX2, src, out.Width, out.Height);
  });
}

void BM_ResampleOwnPlain(benchmark::State& state) {
  runCandidate(state, [](const ImageView& src, Image& out) {
    out =
        imaging::detail::ResampleWith(imaging::detail::Kernel::kPlain, src, out.Width, out.Height);
  });
}

void BM_ResampleStb(benchmark::State& state) {
  runCandidate(state, [](const ImageView& src, Image& out) {
    // Linear colour space, no alpha weighting: every channel filtered alike.
    if (!stbir_resize(src.Pixels, src.Width, src.Height, src.Stride, out.Pixels.get(), out.Width,
                      out.Height, out.Width * 4, STBIR_TYPE_UINT8, 4, STBIR_ALPHA_CHANNEL_NONE, 0,
                      STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM,
                      STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr)) {
      throw std::runtime_error("stbir_resize failed");
    }
  });
}

struct SwsDeleter {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};
using Sws = std::unique_ptr<SwsContext, SwsDeleter>;

Sws swsContext(int sw, int sh, int dw, int dh, AVPixelFormat format, int flags) {
  double bicubicBC[2] = {0.0, 0.5};  // Catmull-Rom
  Sws c(sws_getContext(sw, sh, format, dw, dh, format, SWS_BICUBIC | flags, nullptr, nullptr,
                       bicubicBC));
  if (!c) throw std::runtime_error("sws_getContext failed");
  return c;
}

// Packed BGRA in and out: swscale's own path for it (with its colour-space round trip).
void BM_ResampleSwscaleBGRA(benchmark::State& state) {
  Sws c = swsContext(int(state.range(0)), int(state.range(1)), int(state.range(2)),
                     int(state.range(3)), AV_PIX_FMT_BGRA, SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT);
  runCandidate(state, [&](const ImageView& src, Image& out) {
    const uint8_t* in[4] = {src.Pixels};
    const int inStride[4] = {src.Stride};
    uint8_t* dst[4] = {out.Pixels.get()};
    const int dstStride[4] = {out.Width * 4};
    sws_scale(c.get(), in, inStride, 0, src.Height, dst, dstStride);
  });
}

// Planar G, B, R, A: each plane filtered as is, plus the split and the join.
void BM_ResampleSwscalePlanar(benchmark::State& state) {
  const int sw = int(state.range(0)), sh = int(state.range(1));
  const int dw = int(state.range(2)), dh = int(state.range(3));
  Sws c = swsContext(sw, sh, dw, dh, AV_PIX_FMT_GBRAP, SWS_ACCURATE_RND);
  std::vector<uint8_t> in[4], res[4];
  for (int p = 0; p < 4; ++p) {
    in[p].resize(size_t(sw) * sh);
    res[p].resize(size_t(dw) * dh);
  }
  constexpr int kPlaneOf[4] = {1, 0, 2, 3};  // B, G, R, A -> the GBRAP plane
  runCandidate(state, [&](const ImageView& src, Image& out) {
    for (int y = 0; y < sh; ++y) {
      const uint8_t* row = src.Pixels + size_t(y) * src.Stride;
      for (int x = 0; x < sw; ++x) {
        for (int ch = 0; ch < 4; ++ch) in[kPlaneOf[ch]][size_t(y) * sw + x] = row[4 * x + ch];
      }
    }
    const uint8_t* planes[4] = {in[0].data(), in[1].data(), in[2].data(), in[3].data()};
    const int strides[4] = {sw, sw, sw, sw};
    uint8_t* outPlanes[4] = {res[0].data(), res[1].data(), res[2].data(), res[3].data()};
    const int outStrides[4] = {dw, dw, dw, dw};
    sws_scale(c.get(), planes, strides, 0, sh, outPlanes, outStrides);
    for (size_t i = 0; i < size_t(dw) * dh; ++i) {
      for (int ch = 0; ch < 4; ++ch) out.Pixels[4 * i + ch] = res[kPlaneOf[ch]][i];
    }
  });
}

#define CANDIDATE(fn)                 \
  BENCHMARK(fn)                       \
      ->Args({2880, 1800, 1024, 640}) \
      ->Args({1920, 1080, 1024, 576}) \
      ->Unit(benchmark::kMillisecond)
CANDIDATE(BM_ResampleOwnAVX2);
CANDIDATE(BM_ResampleOwnPlain);
CANDIDATE(BM_ResampleStb);
CANDIDATE(BM_ResampleSwscaleBGRA);
CANDIDATE(BM_ResampleSwscalePlanar);

}  // namespace
