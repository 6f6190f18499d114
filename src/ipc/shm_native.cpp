#include "ipc/shm_native.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace ipc::native {

namespace {
constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;

// A regular file of ours that only we may open.
bool OwnedPrivately(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Fails with errno `err` after removing the region we made.
int Abandon(int fd, const char* name, int err) {
  ::close(fd);
  ::shm_unlink(name);
  errno = err;
  return -1;
}

}  // namespace

int shm_create(const char* name, int32_t size) {
  // Only a region made here and now: one that exists already may be another user's.
  const int fd = ::shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kOwnerOnly);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0) return Abandon(fd, name, errno);
  if (!OwnedPrivately(st)) return Abandon(fd, name, EPERM);
  // Held while the descriptor is open, so that another process's clean-up leaves the names
  // of a live writer alone. A clean-up that opened the new region before the lock removes
  // its name: then the name is no longer ours, and the creation fails.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);  // the one that holds the lock removes the name
    errno = EBUSY;
    return -1;
  }
  struct stat named;
  const int again = ::shm_open(name, O_RDONLY | O_CLOEXEC, 0);
  const bool same = again >= 0 && ::fstat(again, &named) == 0 && named.st_ino == st.st_ino &&
                    named.st_dev == st.st_dev;
  if (again >= 0) ::close(again);
  if (!same) {
    ::close(fd);
    errno = EBUSY;
    return -1;
  }
  if (::ftruncate(fd, size) != 0) return Abandon(fd, name, errno);
  // Pages that are not there when a write touches them would end the process (SIGBUS);
  // a /dev/shm too small for the region fails here instead.
  if (const int err = ::posix_fallocate(fd, 0, size); err != 0) return Abandon(fd, name, err);
  return fd;
}

int shm_resize(int fd, int32_t size) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  if (st.st_size == size) return 0;
  if (::ftruncate(fd, size) != 0) return -1;
  if (const int err = ::posix_fallocate(fd, 0, size); err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

int shm_write(int fd, const void* header, size_t headerSize, const void* data, size_t dataSize) {
  const auto* h = static_cast<const char*>(header);
  const auto* d = static_cast<const char*>(data);
  const size_t total = headerSize + dataSize;
  for (size_t done = 0; done < total;) {
    iovec parts[2];
    int count = 0;
    if (done < headerSize) {
      parts[count++] = {const_cast<char*>(h + done), headerSize - done};
      parts[count++] = {const_cast<char*>(d), dataSize};
    } else {
      parts[count++] = {const_cast<char*>(d + (done - headerSize)), total - done};
    }
    const ssize_t n = ::pwritev(fd, parts, count, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {
      errno = ENOSPC;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

int shm_open_ro(const char* name) { return ::shm_open(name, O_RDONLY | O_CLOEXEC, 0); }

int shm_remove(const char* name) { return ::shm_unlink(name); }

int shm_remove_unlocked(const char* name) {
  const int fd = ::shm_open(name, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    // One we may not open is not ours to judge: removing it fails or it is another user's.
    ::shm_unlink(name);
    return 0;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno == EWOULDBLOCK ? EBUSY : errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  ::shm_unlink(name);
  ::close(fd);
  return 0;
}

sem_t* sem_create(const char* name, unsigned initial) {
  // Only a semaphore made here and now, as for the region.
  sem_t* s = ::sem_open(name, O_CREAT | O_EXCL, kOwnerOnly, initial);
  if (s == SEM_FAILED) return SEM_FAILED;
  // The C library keeps a named semaphore as the file "sem." + name in /dev/shm; what is
  // there now is what we made, since nobody else may remove it.
  struct stat st;
  const std::string path = std::string("/dev/shm/sem.") + (name[0] == '/' ? name + 1 : name);
  const int err = ::lstat(path.c_str(), &st) != 0 ? errno : OwnedPrivately(st) ? 0 : EPERM;
  if (err != 0) {
    ::sem_close(s);
    ::sem_unlink(name);
    errno = err;
    return SEM_FAILED;
  }
  return s;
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
