// cmake --install into a prefix of the test's own: the executable and the shared-memory
// reader in <prefix>/bin, the two libraries in <prefix>/Frameworks, and the installed
// executable starts from there.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "local_http.h"
#include "subprocess.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Subprocess;
namespace fs = std::filesystem;

constexpr auto kWait = 60s;

TEST(InstallTest, TheInstalledExecutableStartsFromItsPrefix) {
  const fs::path prefix = fs::temp_directory_path() / ("pelko-install-" + std::to_string(getpid()));
  fs::remove_all(prefix);
  // Installs from the configured build tree into a fresh, per-process prefix.
  auto install = Subprocess::Start(
      {.argv = {PELKO_CMAKE_COMMAND, "--install", PELKO_BUILD_DIR, "--prefix", prefix.string()}});
  auto installed = install->Wait(kWait);
  ASSERT_TRUE(installed && installed->code == 0) << install->Stdout() << install->Stderr();

  std::set<std::string> files;
  // Collects every non-directory entry as a path relative to the prefix. The equality below then
  // fails on any extra or missing file, not just a missing one.
  for (const auto& e : fs::recursive_directory_iterator(prefix))
    if (!e.is_directory()) files.insert(fs::relative(e.path(), prefix).string());
  EXPECT_EQ(files, (std::set<std::string>{"bin/pelko", "bin/pelko-shm-reader",
                                          "Frameworks/libpelko_core.so",
                                          "Frameworks/libpelko_desktop.so"}));
  const std::string exe = (prefix / "bin" / "pelko").string();
  // Nothing of the build tree on its way: the libraries come from the prefix.
  const std::map<std::string, std::string> env = {{"PELKO_DESKTOP", "headless"},
                                                  {"LD_LIBRARY_PATH", ""}};

  auto usage = Subprocess::Start({.argv = {exe, "-h"}, .env = env});
  auto status = usage->Wait(kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << usage->Stderr();
  EXPECT_NE(usage->Stderr().find("API server port (default 8090)"), std::string::npos)
      << usage->Stderr();

  // The server is started from the prefix with LD_LIBRARY_PATH empty, so the libraries must be
  // found relative to the installed executable.
  const int port = testsupport::FreePort();
  auto server = Subprocess::Start(
      {.argv = {exe, "-port=" + std::to_string(port), "-open-browser=false", "-shm=false"},
       .env = env});
  ASSERT_TRUE(server->WaitForStdout("Press Ctrl+C to stop.", kWait)) << server->Stderr();
  EXPECT_EQ(testsupport::HttpGetOnceUp(port, "/api/status", kWait).status, 200);
  // /proc/<pid>/maps lists the files mapped into the running server. The prefix is canonicalized
  // because the maps entries hold resolved paths.
  std::ifstream maps("/proc/" + std::to_string(server->Pid()) + "/maps");
  std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  for (const char* lib : {"libpelko_core.so", "libpelko_desktop.so"})
    EXPECT_NE(mapped.find((fs::canonical(prefix) / "Frameworks" / lib).string()), std::string::npos)
        << lib;
  server->Signal(SIGINT);
  status = server->Wait(kWait);
  EXPECT_TRUE(status && status->code == 0) << server->Stderr();

  // What an agent host does: start `pelko -mcp` and ping it.
  const fs::path input = prefix / "ping.jsonl";
  // A single JSON-RPC ping line. Reaching the end of this file is what ends the MCP process.
  std::ofstream(input) << R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                       << "\n";
  auto mcp = Subprocess::Start(
      {.argv = {exe, "-mcp", "-shm=false"}, .env = env, .stdinPath = input.string()});
  status = mcp->Wait(kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << mcp->Stderr();
  // The reply must be the only output on standard output, byte for byte.
  EXPECT_EQ(mcp->Stdout(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n") << mcp->Stderr();
  fs::remove_all(prefix);
}

}  // namespace
