#pragma once
// Console output and process exit for the entry, the only part that ends the process.

#include <functional>
#include <string_view>

namespace server {

// Writes `text` and a line end to standard output at once (console status lines).
void say(std::string_view text);

// Flushes standard output and the logger, runs what onProcessExit registered, then ends
// the process with `status` without running destructors: other threads may still be working.
[[noreturn]] void exitProcess(int status);

// Has exitProcess run `fn` (the latest registered first): for what must not outlive the
// process, such as its shared-memory names. Thread-safe.
void onProcessExit(std::function<void()> fn);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no file opened
// later takes its number: a pipe read as standard input, a socket written as the console.
// Called first, before anything opens a file.
void fillStandardDescriptors();

}  // namespace server
