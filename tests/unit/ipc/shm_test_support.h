#pragma once
// Helpers of the shared-memory tests: names of their own for each test (so that tests
// running side by side, or a running server, never meet), frames with distinct pixels,
// and the pelko-shm-reader tool run as the other process.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "ipc/shm_writer.h"
#include "subprocess.h"

namespace ipc::testing {

struct Names {
  std::string Shm, SemWriter, SemReader;

  Names() {
    static std::atomic<int> next{0};
    const std::string stem =
        "/pelko_test_" + std::to_string(getpid()) + "_" + std::to_string(next++);
    Shm = stem + "_frame";
    SemWriter = stem + "_sem_writer";
    SemReader = stem + "_sem_reader";
  }
  ~Names() { CleanupShm(Shm, SemWriter, SemReader); }
};

// width × height × 4 bytes, different for every `seed`.
inline std::vector<uint8_t> Pixels(int width, int height, uint32_t seed) {
  std::vector<uint8_t> p(size_t(width) * height * 4);
  uint32_t s = seed * 2654435761u + 1;
  for (auto& b : p) {
    s = s * 1664525u + 1013904223u;
    b = uint8_t(s >> 24);
  }
  return p;
}

inline uint32_t Fnv1a(const std::vector<uint8_t>& bytes) {
  uint32_t h = 2166136261u;
  for (uint8_t b : bytes) h = (h ^ b) * 16777619u;
  return h;
}

// One line of the tool's output.
struct ReadFrame {
  uint64_t FrameNo = 0;
  uint32_t Width = 0, Height = 0, Channels = 0, DataSize = 0, Fnv = 0;
  uint64_t TimeNs = 0;
};

inline std::vector<ReadFrame> ParseReaderOutput(const std::string& out) {
  std::vector<ReadFrame> frames;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    ReadFrame f;
    if (std::sscanf(line.c_str(),
                    "frame_no=%lu width=%u height=%u channels=%u time_ns=%lu data_size=%u "
                    "fnv1a=%x",
                    &f.FrameNo, &f.Width, &f.Height, &f.Channels, &f.TimeNs, &f.DataSize,
                    &f.Fnv) == 7) {
      frames.push_back(f);
    }
  }
  return frames;
}

inline std::unique_ptr<testsupport::Subprocess> StartReader(const Names& n, int count) {
  testsupport::Subprocess::Options o;
  o.argv = {PELKO_SHM_READER, "-shm",      n.Shm,    "-sem-reader",        n.SemReader,
            "-sem-writer",    n.SemWriter, "-count", std::to_string(count)};
  return testsupport::Subprocess::Start(std::move(o));
}

}  // namespace ipc::testing
