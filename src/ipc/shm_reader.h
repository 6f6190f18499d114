#pragma once
// ipc::ShmReader: the other side of ShmWriter, for tests and the pelko-shm-reader tool.
// It opens the region read-only and both semaphores by name (as the same user, while a
// writer exists), and for each frame waits on the reader semaphore, copies the header
// and the pixels, and posts the writer semaphore. Not thread-safe: one caller.
//
//   auto reader = ipc::NewShmReader();
//   auto frame = (*reader)->Next(std::chrono::seconds(1));  // absent: none came in time

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "ipc/shm_frame_header.h"
#include "ipc/shm_native.h"
#include "ipc/shm_writer.h"

namespace ipc {

struct ShmFrame {
  ShmFrameHeader Header;
  std::vector<uint8_t> Pixels;  // Header.DataSize bytes
};

class ShmReader {
 public:
  ShmReader(const ShmReader&) = delete;
  ShmReader& operator=(const ShmReader&) = delete;

  // The next frame the writer hands over, or absent when none came within `timeout`
  // (or a signal interrupted the wait). A header that does not fit the region is an
  // error; the region is handed back to the writer either way.
  [[nodiscard]] base::Result<std::optional<ShmFrame>> Next(std::chrono::milliseconds timeout);
  size_t RegionSize() const { return region_.size(); }

 private:
  friend base::Result<std::unique_ptr<ShmReader>> NewShmReader(std::string_view, std::string_view,
                                                               std::string_view);
  ShmReader() = default;

  base::UniqueFd fd_;
  native::Mapping region_;
  native::Semaphore semW_;
  native::Semaphore semR_;
};

// Attaches to the region and semaphores of a running writer; the names are the
// defaults unless given (tests use names of their own).
[[nodiscard]] base::Result<std::unique_ptr<ShmReader>> NewShmReader(
    std::string_view shmName = DefaultShmName, std::string_view semWriter = DefaultSemWriter,
    std::string_view semReader = DefaultSemReader);

}  // namespace ipc
