#include <malloc.h>

#include "server/process.h"
#include "server/server.h"

int main(int argc, char** argv) {
  server::fillStandardDescriptors();
  // Memory freed by a frame is kept for the next one. glibc's defaults hand the top of each
  // thread's heap back once 128 KiB of it are free (libjpeg's buffers for every strip job,
  // the per-frame change records) and serve blocks above 128 KiB with fresh mappings, until
  // a large enough block happens to be freed early and moves both limits up: whether a
  // stream faulted thousands of pages in a second depended on that accident. Fixed limits
  // end that: frame-sized buffers (8 MiB at 1080p) still get mappings of their own (they
  // are pooled), and at most 16 MiB stay free at the top of a heap.
  (void)mallopt(M_MMAP_THRESHOLD, 4 << 20);
  (void)mallopt(M_TRIM_THRESHOLD, 16 << 20);
  server::exitProcess(server::main(argc, argv));
}

#if defined(__SANITIZE_THREAD__)
// The process ends with _exit while its threads may still run or wait to be joined:
// after "Bye!" nothing may hold it. ThreadSanitizer's report of unjoined threads at
// exit would name each of those on purpose, so this executable turns it off; the tests
// of the parts, which join what they start, keep it.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }
#endif
