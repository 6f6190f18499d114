#pragma once
// The platform layer of the shared-memory frame export: plain functions over POSIX
// shared memory and named semaphores, and small owners of what they open. Every object
// is created readable and writable by its owner only. Thread-safe as the calls are.

#include <semaphore.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace ipc::native {

// Creates the region read-write, only when the name is free, checks that it is ours
// alone, locks it for the life of the descriptor (see shm_remove_unlocked), sets its size
// and reserves its pages. -1 when any of this fails, errno then being that of the failing
// call; the region made is closed and removed again.
[[nodiscard]] int shm_create(const char* name, int32_t size);
// Removes the region's name unless a live writer holds it locked: 0 when the name is gone
// (or was never there), -1 with EBUSY while a writer lives; the name is removed under the
// lock, so that no writer can take it meanwhile.
[[nodiscard]] int shm_remove_unlocked(const char* name);
// Gives the region behind `fd` its size again, pages reserved, when another process
// changed it; 0, or -1 with errno.
[[nodiscard]] int shm_resize(int fd, int32_t size);
// Writes `header` and then `data` at the start of the region through its descriptor:
// unlike a store into a mapping, a region truncated meanwhile cannot fault. 0, or -1
// with errno.
[[nodiscard]] int shm_write(int fd, const void* header, size_t headerSize, const void* data,
                            size_t dataSize);
// Opens an existing region read-only; -1 on failure.
[[nodiscard]] int shm_open_ro(const char* name);
int shm_remove(const char* name);

// Creates the named semaphore with `initial`, only when the name is free, and checks
// that it is ours alone; SEM_FAILED on failure (what was made is removed again).
[[nodiscard]] sem_t* sem_create(const char* name, unsigned initial);
// Opens an existing semaphore; SEM_FAILED on failure.
[[nodiscard]] sem_t* sem_open_existing(const char* name);
int sem_wait_named(sem_t* s);
// Waits until the semaphore can be taken or `timeout` has passed (-1 with ETIMEDOUT),
// or a signal arrived (-1 with EINTR).
int sem_timedwait_named(sem_t* s, std::chrono::milliseconds timeout);
int sem_trywait_named(sem_t* s);
int sem_post_named(sem_t* s);
int sem_close_named(sem_t* s);
int sem_remove(const char* name);

// Owns a mapping of a whole region.
class Mapping {
 public:
  Mapping() = default;
  Mapping(void* addr, size_t size) : addr_(addr), size_(size) {}
  Mapping(Mapping&& o) noexcept
      : addr_(std::exchange(o.addr_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  Mapping& operator=(Mapping&& o) noexcept;
  ~Mapping() { reset(); }

  uint8_t* data() const { return static_cast<uint8_t*>(addr_); }
  size_t size() const { return size_; }
  bool valid() const { return addr_ != nullptr; }
  void reset();

 private:
  void* addr_ = nullptr;
  size_t size_ = 0;
};

// Maps `size` bytes of the region behind `fd`, shared with other processes; an invalid
// mapping with errno set on failure.
[[nodiscard]] Mapping map(int fd, size_t size, bool writable);

// Owns an open handle of a named semaphore (closing it leaves the name).
class Semaphore {
 public:
  Semaphore() = default;
  explicit Semaphore(sem_t* s) : s_(s == SEM_FAILED ? nullptr : s) {}
  Semaphore(Semaphore&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  Semaphore& operator=(Semaphore&& o) noexcept;
  ~Semaphore() { reset(); }

  sem_t* get() const { return s_; }
  bool valid() const { return s_ != nullptr; }
  void reset();

 private:
  sem_t* s_ = nullptr;
};

}  // namespace ipc::native
