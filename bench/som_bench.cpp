// Set-of-Mark annotation of a 1920 × 1080 screenshot with 50 elements: the whole
// AnnotateSoM (JPEG decode, drawing, JPEG encode at quality 80) and the drawing alone.
#include <benchmark/benchmark.h>

#include <vector>

#include "agent/som.h"
#include "agent/ui_parser.h"
#include "imaging/jpeg.h"
#include "test_pictures.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// 50 boxes of toolbar-button to text-field size spread over the screen, ten a row.
std::vector<agent::UIElement> Elements() {
  std::vector<agent::UIElement> out;
  for (int i = 0; i < 50; ++i) {
    const int64_t x = 40 + (i % 10) * 185, y = 60 + (i / 10) * 200;
    out.push_back({i, "button", "", x, y, x + 40 + (i % 4) * 40, y + 24 + (i % 3) * 20, 1, true});
  }
  return out;
}

const std::vector<uint8_t>& Screenshot() {
  static const std::vector<uint8_t> jpeg = [] {
    const capture::Frame frame = imaging::testpictures::ScreenFrame(kWidth, kHeight);
    return imaging::encodeJPEG(imaging::FrameView(frame).value(), 80).value();
  }();
  return jpeg;
}

void BM_AnnotateSoM(benchmark::State& state) {
  const auto elements = Elements();
  size_t bytes = 0;
  for (auto _ : state) bytes = agent::UIParser::AnnotateSoM(Screenshot(), elements).value().size();
  state.counters["jpeg_bytes"] = double(bytes);
}
BENCHMARK(BM_AnnotateSoM)->Unit(benchmark::kMillisecond);

void BM_DrawSoMMarks(benchmark::State& state) {
  const auto elements = Elements();
  imaging::Image raster = imaging::decodeJPEG(Screenshot()).value();
  for (auto _ : state) {
    agent::drawSoMMarks(raster, elements);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DrawSoMMarks)->Unit(benchmark::kMicrosecond);

}  // namespace
