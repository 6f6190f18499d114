// Base64 of one streamed JPEG (about 200 KB), as sent to every frame client.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "base/base64.h"

namespace {

// Fixed seed 1 gives every run the same bytes; each 32-bit draw is cut to its low byte.
std::vector<uint8_t> Payload(std::size_t n) {
  std::mt19937 rng(1);
  std::vector<uint8_t> data(n);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  return data;
}

void BM_Base64Encode(benchmark::State& state) {
  // The payload is built before the timed loop, so only encoding is measured.
  const auto data = Payload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string out = base::Base64Encode(data);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts raw payload bytes, not the longer base64 text, so encode and decode rates share one
  // scale.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(200 * 1024);

void BM_Base64Decode(benchmark::State& state) {
  // Decoding is timed on the encoding of the same fixed payload, made once outside the loop.
  const std::string text = base::Base64Encode(Payload(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto out = base::Base64Decode(text);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(200 * 1024);

}  // namespace
