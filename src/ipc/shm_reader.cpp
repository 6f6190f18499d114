#include "ipc/shm_reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace ipc {

base::Result<std::unique_ptr<ShmReader>> NewShmReader(std::string_view shmName,
                                                      std::string_view semWriter,
                                                      std::string_view semReader) {
  std::unique_ptr<ShmReader> r(new ShmReader());
  const std::string name(shmName);
  r->fd_ = base::UniqueFd(native::shm_open_ro(name.c_str()));
  if (!r->fd_) {
    return base::Fail(base::Errorf("open shared memory '{}': {}", shmName, std::strerror(errno)));
  }
  struct stat st;
  if (fstat(r->fd_.Get(), &st) != 0) {
    return base::Fail(base::Errorf("stat shared memory '{}': {}", shmName, std::strerror(errno)));
  }
  if (st.st_size < HeaderSize) {
    return base::Fail(
        base::Errorf("shared memory '{}' is too small: {} bytes", shmName, st.st_size));
  }
  r->region_ = native::map(r->fd_.Get(), static_cast<size_t>(st.st_size), /*writable=*/false);
  if (!r->region_.valid()) {
    return base::Fail(base::Errorf("map shared memory '{}': {}", shmName, std::strerror(errno)));
  }
  for (auto [name, sem] : {std::pair{semWriter, &r->semW_}, std::pair{semReader, &r->semR_}}) {
    *sem = native::Semaphore(native::sem_open_existing(std::string(name).c_str()));
    if (!sem->valid()) {
      return base::Fail(base::Errorf("open semaphore '{}': {}", name, std::strerror(errno)));
    }
  }
  return r;
}

base::Result<std::optional<ShmFrame>> ShmReader::Next(std::chrono::milliseconds timeout) {
  if (native::sem_timedwait_named(semR_.get(), timeout) != 0) {
    if (errno == ETIMEDOUT || errno == EINTR) return std::optional<ShmFrame>();
    return base::Fail(base::Errorf("wait for a frame: {}", std::strerror(errno)));
  }
  ShmFrame frame;
  frame.Header = DecodeHeader(region_.data());
  const ShmFrameHeader& h = frame.Header;
  const uint64_t room = region_.size() - HeaderSize;
  const bool consistent = uint64_t{h.Width} * h.Height * h.Channels == h.DataSize;
  if (h.DataSize > room || !consistent) {
    native::sem_post_named(semW_.get());
    return base::Fail(
        base::Errorf("corrupt frame header: {}x{}x{} with {} data bytes in a region of {} bytes",
                     h.Width, h.Height, h.Channels, h.DataSize, region_.size()));
  }
  frame.Pixels.assign(region_.data() + HeaderSize, region_.data() + HeaderSize + h.DataSize);
  native::sem_post_named(semW_.get());
  return std::optional<ShmFrame>(std::move(frame));
}

}  // namespace ipc
