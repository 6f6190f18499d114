/*
 * Linux futex calls behind OnceValue: waiters sleep on its state word, and the maker wakes them
 * all.
 */
#include "base/once_value.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace base::detail {

// Results are ignored: Get re-reads the state after every return and loops.
void FutexWait(std::atomic<int>& word, int expected) {
  (void)::syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void FutexWakeAll(std::atomic<int>& word) {
  (void)::syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace base::detail
