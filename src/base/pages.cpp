/*
 * Rounds a byte range inward to whole pages and hands those pages to madvise.
 */
#include "base/pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace base {

void DiscardPages(char* begin, char* end) {
  static const auto kPage = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Begin rounds up and end rounds down: with 4096-byte pages, 0x1001..0x3005 discards only
  // 0x2000..0x3000.
  const auto first = (reinterpret_cast<std::uintptr_t>(begin) + kPage - 1) & ~(kPage - 1);
  const auto last = reinterpret_cast<std::uintptr_t>(end) & ~(kPage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace base
