#include "server/process.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/log.h"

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
  _exit(status);
}

}  // namespace server
