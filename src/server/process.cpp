#include "server/process.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/log.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace server {

void say(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void exitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  base::FlushLog();
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips LeakSanitizer's check at exit: under AddressSanitizer it runs here, so
  // the suite's runs of the executable are checked for leaks too.
  __lsan_do_leak_check();
#endif
  _exit(status);
}

}  // namespace server
