#include "ipc/shm_writer.h"

#include <fmt/core.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace ipc {

std::string ShmWriterInfo::String() const {
  return fmt::format("map[frame_no:{} header_size:{} shm_fd:{} shm_name:{} shm_size:{}]", FrameNo,
                     HeaderSize, ShmFd, ShmName, ShmSize);
}

base::Result<std::unique_ptr<ShmWriter>> NewShmWriterWithNames(int maxWidth, int maxHeight,
                                                               int channels,
                                                               std::string_view shmName,
                                                               std::string_view semWriter,
                                                               std::string_view semReader) {
  std::unique_ptr<ShmWriter> w(new ShmWriter());
  w->shmName_ = shmName;
  w->semWriter_ = semWriter;
  w->semReader_ = semReader;

  const int64_t size = int64_t{maxWidth} * maxHeight * channels + HeaderSize;
  // The platform takes the size as a signed 32-bit number.
  if (maxWidth <= 0 || maxHeight <= 0 || channels <= 0 || size > INT32_MAX) {
    return base::Fail(
        base::Errorf("invalid shared memory frame size {}x{}x{}", maxWidth, maxHeight, channels));
  }
  w->shmSize_ = size;
  const int fd = native::shm_create(w->shmName_.c_str(), static_cast<int32_t>(size));
  if (fd < 0) {
    return base::Fail(
        base::Errorf("failed to create shared memory '{}': errno={}", shmName, errno));
  }
  w->shmFd_ = base::UniqueFd(fd);
  // From here on the region is ours: a failure removes it with what else we made, so
  // that its reserved pages are not left behind (Close leaves names we did not open).
  w->semW_ = native::Semaphore(native::sem_create(w->semWriter_.c_str(), 1));
  if (!w->semW_.valid()) {
    (void)w->Close();
    return base::Fail(base::Error("failed to create writer semaphore"));
  }
  w->semR_ = native::Semaphore(native::sem_create(w->semReader_.c_str(), 0));
  if (!w->semR_.valid()) {
    (void)w->Close();
    return base::Fail(base::Error("failed to create reader semaphore"));
  }
  return w;
}

base::Result<std::unique_ptr<ShmWriter>> NewShmWriter(int maxWidth, int maxHeight, int channels) {
  return NewShmWriterWithNames(maxWidth, maxHeight, channels, DefaultShmName, DefaultSemWriter,
                               DefaultSemReader);
}

ShmWriter::~ShmWriter() { (void)Close(); }

base::Result<void> ShmWriter::WriteFrame(int width, int height, int channels,
                                         std::span<const uint8_t> pixels) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(base::Error("writer is closed"));
  if (width <= 0 || height <= 0 || channels <= 0) {
    return base::Fail(base::Errorf("invalid frame size {}x{}x{}", width, height, channels));
  }
  const int64_t dataSize = int64_t{width} * height * channels;
  if (static_cast<int64_t>(pixels.size()) < dataSize) {
    return base::Fail(
        base::Errorf("pixel buffer too small: got {}, need {}", pixels.size(), dataSize));
  }
  if (dataSize + HeaderSize > shmSize_) {
    return base::Fail(base::Errorf("frame too large for shared memory: {} > {}",
                                   dataSize + HeaderSize, shmSize_));
  }
  // The reader still holds the previous frame: skip this one.
  if (native::sem_trywait_named(semW_.get()) != 0) return base::Ok();

  ++frameNo_;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  ShmFrameHeader header;
  header.Width = static_cast<uint32_t>(width);
  header.Height = static_cast<uint32_t>(height);
  header.Channels = static_cast<uint32_t>(channels);
  header.FrameNo = frameNo_;
  header.TimestampNs =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  header.DataSize = static_cast<uint32_t>(dataSize);
  uint8_t head[HeaderSize];
  EncodeHeader(header, head);
  // Another process of ours may have resized the region: it gets its size back first.
  if (native::shm_resize(shmFd_.Get(), static_cast<int32_t>(shmSize_)) != 0 ||
      native::shm_write(shmFd_.Get(), head, sizeof head, pixels.data(),
                        static_cast<size_t>(dataSize)) != 0) {
    const int err = errno;
    --frameNo_;
    native::sem_post_named(semW_.get());  // the region stays ours to write next time
    return base::Fail(base::Errorf("write shared memory: {}", std::strerror(err)));
  }
  native::sem_post_named(semR_.get());
  return base::Ok();
}

base::Result<void> ShmWriter::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return base::Ok();
  closed_ = true;
  if (semW_.valid()) {
    semW_.reset();
    native::sem_remove(semWriter_.c_str());
  }
  if (semR_.valid()) {
    semR_.reset();
    native::sem_remove(semReader_.c_str());
  }
  // Only names of what we made: one whose creation failed may be another user's. The name
  // goes while the region is still locked, so no clean-up elsewhere can race its removal.
  if (shmFd_) {
    native::shm_remove(shmName_.c_str());
    shmFd_.Reset();
  }
  return base::Ok();
}

ShmWriterInfo ShmWriter::ShmInfo() const {
  std::lock_guard lock(mu_);
  return ShmWriterInfo{shmName_, shmSize_, shmFd_.Get(), frameNo_, HeaderSize};
}

base::Result<void> CleanupShm(std::string_view shmName, std::string_view semWriter,
                              std::string_view semReader) {
  const std::string region(shmName);
  if (native::shm_remove_unlocked(region.c_str()) != 0) {
    if (errno == EBUSY)
      return base::Fail(
          base::Errorf("shared memory '{}' is in use by another running process", shmName));
  }
  native::sem_remove(std::string(semWriter).c_str());
  native::sem_remove(std::string(semReader).c_str());
  return base::Ok();
}

base::Result<void> CleanupDefaults() {
  return CleanupShm(DefaultShmName, DefaultSemWriter, DefaultSemReader);
}

}  // namespace ipc
