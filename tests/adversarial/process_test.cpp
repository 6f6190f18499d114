// Attacks on the process itself: started with standard descriptors closed, held to a few
// threads by a per-user process limit, and asked to stop while its one core is loaded.

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/stat.h>

#include <atomic>

#include "pelko_fixture.h"
#include "private_shm.h"  // EndedWith, Describe

namespace adversarial {
namespace {

// A folder of its own that `uid` owns, with an empty provider file.
class Home {
 public:
  explicit Home(std::string_view what, uid_t uid = 0)
      : dir_(fs::temp_directory_path() /
             fmt::format("pelko-adversarial-{}-{}-{}", what, getpid(), counter_++)) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "vlm-config.json") << R"({"providers":[]})";
    for (const fs::path& p : {dir_, dir_ / "vlm-config.json"})
      EXPECT_EQ(chown(p.c_str(), uid, uid), 0);
  }
  ~Home() { fs::remove_all(dir_); }
  const fs::path& dir() const { return dir_; }
  std::string config() const { return (dir_ / "vlm-config.json").string(); }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
};

// What descriptor `fd` of process `pid` is open on.
std::string Target(pid_t pid, int fd) {
  std::error_code ec;
  return fs::read_symlink(fmt::format("/proc/{}/fd/{}", pid, fd), ec).string();
}

// Each of descriptors 0, 1 and 2 closed at start, in both modes: it gets /dev/null, so that
// no file opened later stands in for it; the process serves and ends as it would otherwise.
// (MCP mode once read its own signal pipe as its input and lost SIGTERM, and exited at once
// without standard error.)
TEST(ProcessAttackTest, ClosedStandardDescriptorsGetDevNullInBothModes) {
  const char* redirect[] = {"<&-", ">&-", "2>&-"};
  for (int fd = 0; fd <= 2; ++fd) {
    SCOPED_TRACE(fmt::format("descriptor {} closed, server mode", fd));
    Home home("fds");
    const int port = testsupport::FreePort();
    auto p = Subprocess::Start(
        {.argv = {"sh", "-c", fmt::format("exec \"$0\" \"$@\" {}", redirect[fd]), PELKO_BINARY,
                  "-port=" + std::to_string(port), "-open-browser=false", "-shm=false",
                  "-vlm-config=" + home.config()},
         .env = HeadlessEnv(home.dir()),
         .cwd = home.dir().string()});
    ASSERT_EQ(testsupport::HttpGetOnceUp(port, "/api/status", kWait).status, 200) << p->Stderr();
    EXPECT_EQ(Target(p->Pid(), fd), "/dev/null");
    p->Signal(SIGINT);
    const auto end = p->Wait(kWait);
    EXPECT_TRUE(EndedWith(end, 0)) << Describe(end) << "\n" << p->Stderr();
    if (fd != 1) {
      EXPECT_THAT(p->Stdout(), HasSubstr("Bye!"));
    }
  }

  const std::string initialize =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n";
  for (int fd = 0; fd <= 2; ++fd) {
    SCOPED_TRACE(fmt::format("descriptor {} closed, MCP mode", fd));
    Home home("fds-mcp");
    // Standard input that stays open (unless it is the one closed) and that the test writes.
    const fs::path fifo = home.dir() / "in";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int in = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(in, 0);
    auto p = Subprocess::Start(
        {.argv = {"sh", "-c", fmt::format("exec \"$0\" \"$@\" {}", redirect[fd]), PELKO_BINARY,
                  "-mcp", "-shm=false", "-vlm-config=" + home.config()},
         .env = HeadlessEnv(home.dir()),
         .cwd = home.dir().string(),
         .stdinPath = fifo.string()});
    if (fd == 0) {
      // A closed input is an immediate end of input.
      const auto end = p->Wait(kWait);
      EXPECT_TRUE(EndedWith(end, 0)) << Describe(end) << "\n" << p->Stderr();
      EXPECT_THAT(p->Stderr(), HasSubstr("[MCP] Server stopped"));
    } else {
      ASSERT_EQ(write(in, initialize.data(), initialize.size()),
                static_cast<ssize_t>(initialize.size()));
      if (fd == 1) {
        EXPECT_TRUE(p->WaitForStderr("[MCP] Registered 16 tools", kWait)) << p->Stderr();
      } else {
        EXPECT_TRUE(p->WaitForStdout(R"("id":0)", kWait)) << p->Stdout();
        EXPECT_EQ(Target(p->Pid(), 2), "/dev/null");
      }
      std::this_thread::sleep_for(300ms);  // the signal thread is up once the engine answered
      p->Signal(SIGTERM);
      const auto end = p->Wait(kWait);
      EXPECT_TRUE(EndedWith(end, 0)) << Describe(end) << "\n" << p->Stderr();
    }
    close(in);
  }
}

// With the per-user process limit reached, a connection that cannot get a thread is
// answered 503 and closed, one line is logged, and the server serves on once threads are
// free again; it once ended (std::system_error, status 134).
TEST(ProcessAttackTest, AConnectionWithoutAThreadIsAnswered503) {
  if (geteuid() != 0) GTEST_SKIP() << "running the server as a user of its own needs root";
  constexpr uid_t kUser = 4545;  // no other process of the suite runs as this user
  Home home("nproc", kUser);
  const int port = testsupport::FreePort();
  // Its own limit, set before it starts: some twenty tasks of its user, a few more than
  // it runs when idle (thirteen).
  auto p = Subprocess::Start(
      {.argv = {"setpriv", "--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser),
                "--clear-groups", "--", "prlimit", "--nproc=20:20", "--", PELKO_BINARY,
                "-port=" + std::to_string(port), "-open-browser=false", "-shm=false",
                "-vlm-config=" + home.config()},
       .env = HeadlessEnv(home.dir()),
       .cwd = home.dir().string()});
  ASSERT_TRUE(p->WaitForStdout("Press Ctrl+C to stop.", kWait)) << p->Stderr();
  ASSERT_EQ(testsupport::HttpGetOnceUp(port, "/api/status", kWait).status, 200);

  // Keep-alive connections, each holding its thread once it is answered.
  std::vector<std::unique_ptr<RawConn>> conns;
  int served = 0, refused = 0;
  for (int i = 0; i < 24; ++i) {
    auto conn = std::make_unique<RawConn>(port);
    ASSERT_TRUE(conn->Send("GET /api/status HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_TRUE(conn->ReadUntil("\r\n")) << "connection " << i << "\n" << p->Stderr();
    if (conn->buffer().starts_with("HTTP/1.1 200")) ++served;
    if (conn->buffer().starts_with("HTTP/1.1 503")) ++refused;
    conns.push_back(std::move(conn));
  }
  EXPECT_GT(served, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(served + refused, 24);
  conns.clear();
  // The threads of the closed connections end; then connections are served again.
  int status200 = 0;
  for (int i = 0; i < 50 && status200 != 200; ++i) {
    std::this_thread::sleep_for(100ms);
    status200 = testsupport::HttpGet(port, "/api/status").status;
  }
  EXPECT_EQ(status200, 200);
  EXPECT_THAT(p->Stderr(), HasSubstr("http: connection refused with 503: cannot start a thread"));
  p->Signal(SIGINT);
  const auto end = p->Wait(kWait);
  EXPECT_TRUE(EndedWith(end, 0)) << Describe(end) << "\n" << p->Stderr();
}

// The highest CPU this process may run on.
int LastCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  int last = 0;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) last = c;
  return last;
}

// Either backend on a large headless display, its one core shared with fourteen busy loops
// and frame clients: a stop ends with "Bye!" every time. With the CoreGraphics backend it
// once ended with "Shutdown timeout, force exit!": the stop waited for a capture in
// progress (seconds on such a core), and the pipeline drained a queue of large frames.
// With the default backend the stream's stop waited for the sample being made (a fresh
// buffer cleared page by page, then drawn whole) and then for the samples queued.
TEST(ProcessAttackTest, TheStopEndsInTimeOnALoadedCoreWithEitherBackend) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's slowdown on a starved core is a load of its own";
#endif
  const std::string cpu = std::to_string(LastCpu());
  for (const std::string backend : {"cg", "sck"}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(backend + " round " + std::to_string(round));
      Home home("stop");
      const int port = testsupport::FreePort();
      auto env =
          HeadlessEnv(home.dir(), R"({"displays":[{"width":1920,"height":1080,"scale":2}]})");
      auto p = Subprocess::Start(
          // At a lower priority than the loops, as a server beside a busy build runs.
          {.argv = {"nice", "-n", "5", "taskset", "-c", cpu, PELKO_BINARY,
                    "-port=" + std::to_string(port), "-backend=" + backend, "-open-browser=false",
                    "-shm=false", "-vlm-config=" + home.config()},
           .env = env,
           .cwd = home.dir().string()});
      ASSERT_TRUE(p->WaitForStdout("Press Ctrl+C to stop.", kWait)) << p->Stderr();
      std::vector<std::unique_ptr<Subprocess>> load;
      for (int i = 0; i < 14; ++i)
        load.push_back(
            Subprocess::Start({.argv = {"taskset", "-c", cpu, "sh", "-c", "while :; do :; done"}}));
      std::vector<std::unique_ptr<RawConn>> clients;
      for (int i = 0; i < 3; ++i) {
        auto conn = std::make_unique<RawConn>(port);
        ASSERT_TRUE(conn->Send(fmt::format(
            "GET /ws/frames HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://localhost:{}\r\n\r\n",
            port)));
        clients.push_back(std::move(conn));
      }
      // And clients that take a full-size capture, one after another.
      std::atomic<bool> done = false;
      std::vector<std::thread> capturers;
      for (int i = 0; i < 4; ++i)
        capturers.emplace_back([&] {
          while (!done) (void)testsupport::HttpGet(port, "/api/capture/once");
        });
      std::this_thread::sleep_for(3s);
      p->Signal(SIGINT);
      const auto end = p->Wait(kWait);
      done = true;
      for (auto& t : capturers) t.join();
      load.clear();
      EXPECT_TRUE(EndedWith(end, 0)) << Describe(end) << "\n" << p->Stdout();
      EXPECT_THAT(p->Stdout(), HasSubstr("Bye!"));
      EXPECT_THAT(p->Stdout(), Not(HasSubstr("Shutdown timeout")));
    }
  }
}

}  // namespace
}  // namespace adversarial
