#include "server/process.h"
#include "server/server.h"

int main(int argc, char** argv) { server::exitProcess(server::main(argc, argv)); }

#if defined(__SANITIZE_THREAD__)
// The process ends with _exit while its threads may still run or wait to be joined:
// after "Bye!" nothing may hold it. ThreadSanitizer's report of unjoined threads at
// exit would name each of those on purpose, so this executable turns it off; the tests
// of the parts, which join what they start, keep it.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }
#endif
