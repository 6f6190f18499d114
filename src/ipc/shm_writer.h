#pragma once
// ipc::ShmWriter: publishes frames to another local process through a POSIX
// shared-memory region holding one frame (ShmFrameHeader, then the pixels) and two named
// semaphores that hand the region back and forth: the writer takes "writer" before it
// writes and posts "reader" after; the reader takes "reader", reads, and posts "writer".
// The writer never waits: while the reader still holds the previous frame, new frames
// are skipped. The region is written through its descriptor, never through a mapping,
// so that another process shrinking it cannot fault the writer. Owned by the start-up; WriteFrame
// (the frame-writer thread) and Close (shutdown) are thread-safe and exclude each other. The
// destructor closes.
//
//   ipc::CleanupDefaults();
//   auto writer = ipc::NewShmWriter(2 * width, 2 * height, 4);
//   if (writer) (void)(*writer)->WriteFrame(w, h, 4, packedPixels);

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"
#include "ipc/shm_frame_header.h"
#include "ipc/shm_native.h"

namespace ipc {

inline constexpr std::string_view DefaultShmName = "/pelko_frame";
inline constexpr std::string_view DefaultSemWriter = "/pelko_sem_writer";
inline constexpr std::string_view DefaultSemReader = "/pelko_sem_reader";

// What ShmInfo reports; String() is the "%v" form the start-up prints:
// "map[frame_no:0 header_size:32 shm_fd:3 shm_name:/pelko_frame shm_size:23756832]".
struct ShmWriterInfo {
  std::string ShmName;
  int64_t ShmSize = 0;
  int ShmFd = -1;
  uint64_t FrameNo = 0;
  int HeaderSize = ipc::HeaderSize;
  std::string String() const;
};

class ShmWriter {
 public:
  ShmWriter(const ShmWriter&) = delete;
  ShmWriter& operator=(const ShmWriter&) = delete;
  ~ShmWriter();

  // Copies one frame of packed rows (width × channels bytes each) into the region, or
  // skips it (success, nothing written) while the reader holds the previous one.
  [[nodiscard]] base::Result<void> WriteFrame(int width, int height, int channels,
                                              std::span<const uint8_t> pixels);
  // Closes the semaphores and the region and removes the three names. Idempotent;
  // WriteFrame fails with "writer is closed" afterwards.
  base::Result<void> Close();
  ShmWriterInfo ShmInfo() const;

 private:
  friend base::Result<std::unique_ptr<ShmWriter>> NewShmWriterWithNames(int maxWidth, int maxHeight,
                                                                        int channels,
                                                                        std::string_view shmName,
                                                                        std::string_view semWriter,
                                                                        std::string_view semReader);
  ShmWriter() = default;

  std::string shmName_;
  std::string semWriter_;
  std::string semReader_;
  base::UniqueFd shmFd_;
  int64_t shmSize_ = 0;
  native::Semaphore semW_;
  native::Semaphore semR_;
  uint64_t frameNo_ = 0;
  mutable std::mutex mu_;
  bool closed_ = false;
};

// A writer for frames up to maxWidth × maxHeight × channels under the three names: the
// region (that size plus the header, below 2 GiB, its pages reserved) and the semaphores
// at 1 (writer) and 0 (reader), each made new and owner-only. A name that exists already
// fails the creation, since it may be another user's, so the start-up removes the names
// first (CleanupShm). The region stays locked while the writer lives. After a failure the
// semaphores already created stay.
[[nodiscard]] base::Result<std::unique_ptr<ShmWriter>> NewShmWriterWithNames(
    int maxWidth, int maxHeight, int channels, std::string_view shmName, std::string_view semWriter,
    std::string_view semReader);
// The same under "/pelko_frame", "/pelko_sem_writer" and "/pelko_sem_reader".
[[nodiscard]] base::Result<std::unique_ptr<ShmWriter>> NewShmWriter(int maxWidth, int maxHeight,
                                                                    int channels);

// Removes the three names left by a writer that ended, whatever exists of them; what still
// has them open keeps its objects. The names of a writer that is still alive (its region
// locked) are left alone, which is the error: "shared memory '/pelko_frame' is in use by
// another running process".
base::Result<void> CleanupShm(std::string_view shmName, std::string_view semWriter,
                              std::string_view semReader);
base::Result<void> CleanupDefaults();

}  // namespace ipc
