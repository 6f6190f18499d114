// Cost of one shared-memory frame write (1920 × 1080, 4 channels) against a plain memcpy
// of the same bytes; and of a frame skipped because the reader still holds the region.
#include <benchmark/benchmark.h>
#include <semaphore.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "ipc/shm_writer.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

// Names of this process's own, removed again at the end.
struct BenchWriter {
  std::string stem = "/pelko_bench_" + std::to_string(getpid());
  std::string shm = stem + "_frame", semW = stem + "_sem_writer", semR = stem + "_sem_reader";
  std::unique_ptr<ipc::ShmWriter> writer;

  BenchWriter() {
    ipc::CleanupShm(shm, semW, semR);
    auto w = ipc::NewShmWriterWithNames(kWidth, kHeight, 4, shm, semW, semR);
    if (!w) throw std::runtime_error(w.error().Text());
    writer = std::move(*w);
  }
};

std::vector<uint8_t> frame() { return std::vector<uint8_t>(size_t(kWidth) * kHeight * 4, 0x5A); }

// A reader that takes every frame at once: the write always finds the region free.
void BM_WriteFrame(benchmark::State& state) {
  BenchWriter b;
  const std::vector<uint8_t> pixels = frame();
  sem_t* semR = sem_open(b.semR.c_str(), 0);
  sem_t* semW = sem_open(b.semW.c_str(), 0);
  for (auto _ : state) {
    if (!b.writer->WriteFrame(kWidth, kHeight, 4, pixels)) state.SkipWithError("write failed");
    sem_wait(semR);  // the reader's turn, as short as it can be
    sem_post(semW);
  }
  sem_close(semR);
  sem_close(semW);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pixels.size()));
}
BENCHMARK(BM_WriteFrame)->Unit(benchmark::kMicrosecond);

// The reader still holds the previous frame: one failed try on a semaphore.
void BM_WriteFrameSkipped(benchmark::State& state) {
  BenchWriter b;
  const std::vector<uint8_t> pixels = frame();
  (void)b.writer->WriteFrame(kWidth, kHeight, 4, pixels);  // never read
  for (auto _ : state) benchmark::DoNotOptimize(b.writer->WriteFrame(kWidth, kHeight, 4, pixels));
}
BENCHMARK(BM_WriteFrameSkipped);

// The yardstick: the same bytes copied between two private buffers.
void BM_Memcpy(benchmark::State& state) {
  const std::vector<uint8_t> pixels = frame();
  std::vector<uint8_t> dst(pixels.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), pixels.data(), pixels.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pixels.size()));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);

}  // namespace
