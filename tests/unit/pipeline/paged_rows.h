#pragma once
// A picture whose rows are one memory page each, so that single rows can be made
// unreadable: a test that reads such a row ends with a fault. For checks that code skips
// the rows it was told did not change.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <span>

namespace testsupport {

class PagedRows {
 public:
  explicit PagedRows(int rows, uint8_t fill) : rows_(rows) {
    base_ = static_cast<uint8_t*>(mmap(nullptr, RowBytes() * size_t(rows), PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    std::memset(base_, fill, RowBytes() * size_t(rows));
  }
  ~PagedRows() { munmap(base_, RowBytes() * size_t(rows_)); }
  PagedRows(const PagedRows&) = delete;
  PagedRows& operator=(const PagedRows&) = delete;

  static size_t RowBytes() { return size_t(sysconf(_SC_PAGESIZE)); }
  static int Width() { return int(RowBytes() / 4); }
  int Height() const { return rows_; }

  uint8_t* Row(int y) { return base_ + size_t(y) * RowBytes(); }
  void Hide(int y) { mprotect(Row(y), RowBytes(), PROT_NONE); }
  std::span<const uint8_t> Bytes() const { return {base_, RowBytes() * size_t(rows_)}; }

 private:
  int rows_;
  uint8_t* base_;
};

}  // namespace testsupport
