// Lines on the MCP server's standard input: the JSON-RPC messages as the engine reads,
// decodes and answers them, with an empty tool table (unknown tools, bad arguments).
// Each input is a whole session: the engine runs until the input ends.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "base/unique_fd.h"
#include "mcp/registry.h"
#include "mcp/server.h"
#include "quiet_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const base::UniqueFd sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  fuzz::QuietLog();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  base::UniqueFd in(fds[0]), out(fds[1]);
  // The whole input sits in the pipe before the engine reads: no writer thread.
  const int capacity = ::fcntl(out.Get(), F_SETPIPE_SZ, 1 << 20);
  if (capacity < 0 || static_cast<size_t>(capacity) < size) return 0;
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(out.Get(), data + done, size - done);
    if (n <= 0) return 0;
    done += static_cast<size_t>(n);
  }
  out.Reset();
  auto server = mcp::NewServer(mcp::NewRegistry());
  server->SetIO(in.Get(), sink.Get());
  (void)server->Run();
  return 0;
}
