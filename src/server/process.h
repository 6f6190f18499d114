#pragma once
// Console output and process exit for the entry, the only part that ends the process.

#include <string_view>

namespace server {

// Writes `text` and a line end to standard output at once (console status lines).
void say(std::string_view text);

// Flushes standard output and the logger, then ends the process with `status`
// without running destructors: other threads may still be working.
[[noreturn]] void exitProcess(int status);

}  // namespace server
