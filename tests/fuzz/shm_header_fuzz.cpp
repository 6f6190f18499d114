// A shared region as another program may have left it: the input is the region's whole
// content (header and pixels), and the reader takes one frame from it. A header that
// claims more than the region holds must be refused, never read past the end.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/unique_fd.h"
#include "ipc/shm_native.h"
#include "ipc/shm_reader.h"
#include "ipc/shm_writer.h"

namespace {

const std::string kStem = "/pelko_fuzz_" + std::to_string(getpid());
const std::string kShm = kStem + "_frame", kSemW = kStem + "_sem_w", kSemR = kStem + "_sem_r";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (16 << 20)) return 0;
  namespace native = ipc::native;
  ipc::CleanupShm(kShm, kSemW, kSemR);
  const size_t regionSize = std::max<size_t>(size, ipc::HeaderSize);
  base::UniqueFd fd(native::shm_create(kShm.c_str(), static_cast<int32_t>(regionSize)));
  native::Semaphore semW(native::sem_create(kSemW.c_str(), 0));
  native::Semaphore semR(native::sem_create(kSemR.c_str(), 1));
  if (!fd || !semW.valid() || !semR.valid()) return 0;
  {
    native::Mapping region = native::map(fd.Get(), regionSize, /*writable=*/true);
    if (!region.valid()) return 0;
    std::memcpy(region.data(), data, size);
  }
  if (auto reader = ipc::NewShmReader(kShm, kSemW, kSemR))
    (void)(*reader)->Next(std::chrono::milliseconds(0));
  ipc::CleanupShm(kShm, kSemW, kSemR);
  return 0;
}
