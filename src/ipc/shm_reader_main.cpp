// pelko-shm-reader: attaches to the shared-memory frame export of a running server and
// prints one line per frame it takes: the header and an FNV-1a checksum of the pixels.
//
//   pelko-shm-reader [-count N] [-shm NAME] [-sem-writer NAME] [-sem-reader NAME]
//
// It stops after N frames (0, the default: until SIGINT or SIGTERM).
#include <fmt/core.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ipc/shm_reader.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void onSignal(int) { stopRequested = 1; }

uint32_t fnv1a(const std::vector<uint8_t>& bytes) {
  uint32_t h = 2166136261u;
  for (uint8_t b : bytes) h = (h ^ b) * 16777619u;
  return h;
}

int usage() {
  std::fputs(
      "usage: pelko-shm-reader [-count N] [-shm NAME] [-sem-writer NAME] [-sem-reader NAME]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string shm(ipc::DefaultShmName), semWriter(ipc::DefaultSemWriter),
      semReader(ipc::DefaultSemReader);
  long long count = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string value;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return usage();
    }
    if (arg == "-shm") {
      shm = value;
    } else if (arg == "-sem-writer") {
      semWriter = value;
    } else if (arg == "-sem-reader") {
      semReader = value;
    } else if (arg == "-count") {
      char* end = nullptr;
      count = std::strtoll(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || count < 0) return usage();
    } else {
      return usage();
    }
  }

  struct sigaction sa = {};
  sa.sa_handler = onSignal;  // no SA_RESTART: a signal ends the current wait
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  auto reader = ipc::NewShmReader(shm, semWriter, semReader);
  if (!reader) {
    fmt::print(stderr, "pelko-shm-reader: {}\n", reader.error().Text());
    return 1;
  }
  fmt::print(stderr, "pelko-shm-reader: reading {} ({} bytes)\n", shm, (*reader)->RegionSize());
  for (long long taken = 0; !stopRequested && (count == 0 || taken < count);) {
    auto frame = (*reader)->Next(std::chrono::milliseconds(200));
    if (!frame) {
      fmt::print(stderr, "pelko-shm-reader: {}\n", frame.error().Text());
      return 1;
    }
    if (!*frame) continue;
    const ipc::ShmFrameHeader& h = (*frame)->Header;
    fmt::print("frame_no={} width={} height={} channels={} time_ns={} data_size={} fnv1a={:08x}\n",
               h.FrameNo, h.Width, h.Height, h.Channels, h.TimestampNs, h.DataSize,
               fnv1a((*frame)->Pixels));
    std::fflush(stdout);
    ++taken;
  }
  return 0;
}
