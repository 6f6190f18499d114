#include "ipc/shm_native.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace ipc::native {

namespace {
constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;
}

int shm_create(const char* name, int32_t size) {
  int fd = ::shm_open(name, O_RDWR | O_CREAT | O_CLOEXEC, kOwnerOnly);
  if (fd < 0) return -1;
  if (::ftruncate(fd, size) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int shm_open_ro(const char* name) { return ::shm_open(name, O_RDONLY | O_CLOEXEC, 0); }

int shm_remove(const char* name) { return ::shm_unlink(name); }

sem_t* sem_create(const char* name, unsigned initial) {
  return ::sem_open(name, O_CREAT, kOwnerOnly, initial);
}

sem_t* sem_open_existing(const char* name) { return ::sem_open(name, 0); }

int sem_wait_named(sem_t* s) {
  int r;
  do {
    r = ::sem_wait(s);
  } while (r != 0 && errno == EINTR);
  return r;
}

int sem_timedwait_named(sem_t* s, std::chrono::milliseconds timeout) {
  timespec deadline;
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  const long long ms = timeout.count() < 0 ? 0 : timeout.count();
  deadline.tv_sec += static_cast<time_t>(ms / 1000);
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return ::sem_clockwait(s, CLOCK_MONOTONIC, &deadline);
}

int sem_trywait_named(sem_t* s) { return ::sem_trywait(s); }

int sem_post_named(sem_t* s) { return ::sem_post(s); }

int sem_close_named(sem_t* s) { return ::sem_close(s); }

int sem_remove(const char* name) { return ::sem_unlink(name); }

Mapping& Mapping::operator=(Mapping&& o) noexcept {
  if (this != &o) {
    reset();
    addr_ = std::exchange(o.addr_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

void Mapping::reset() {
  if (addr_ != nullptr) ::munmap(addr_, size_);
  addr_ = nullptr;
  size_ = 0;
}

Mapping map(int fd, size_t size, bool writable) {
  void* p = ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return {};
  return Mapping(p, size);
}

Semaphore& Semaphore::operator=(Semaphore&& o) noexcept {
  if (this != &o) {
    reset();
    s_ = std::exchange(o.s_, nullptr);
  }
  return *this;
}

void Semaphore::reset() {
  if (s_ != nullptr) sem_close_named(s_);
  s_ = nullptr;
}

}  // namespace ipc::native
