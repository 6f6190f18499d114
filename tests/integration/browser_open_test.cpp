// The dashboard opened at start-up on the X11 desktop, through an xdg-open of the test's
// own: one that fails is reported, however late; one that works, or still runs, is not.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "local_http.h"
#include "subprocess.h"
#include "time_scale.h"
#include "xvfb_session.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kWarning = "Warning: failed to open browser: ";

bool CanListenOn(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok =
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

TEST(BrowserOpenTest, AnOpenerThatFailsIsReported) {
  if (!testsupport::XvfbAvailable()) GTEST_SKIP() << "Xvfb or openbox is not installed";
  auto x = testsupport::XvfbSession::Start({.window_manager = false});
  const fs::path bin =
      fs::temp_directory_path() / ("pelko-browser-open-" + std::to_string(getpid()));
  struct Case {
    std::string then;     // what the stand-in does once asked
    std::string warning;  // empty: none
  };
  for (const Case& c : {Case{"exit 1", "exit status 1"}, Case{"sleep 4; exit 4", "exit status 4"},
                        Case{"exit 0", ""}, Case{"exec sleep 60", ""}}) {
    SCOPED_TRACE(c.then);
    fs::remove_all(bin);
    fs::create_directories(bin);
    {
      std::ofstream opener(bin / "xdg-open");
      opener << "#!/bin/sh\necho \"$@\" > \"" << (bin / "asked").string() << "\"\necho $$ > \""
             << (bin / "pid").string() << "\"\n"
             << c.then << "\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const int port = testsupport::FreePort();
    auto server = x->Run(
        {PELKO_BINARY, "-port=" + std::to_string(port), "-shm=false"},
        {.env = {{"PELKO_DESKTOP", "x11"}, {"PATH", bin.string() + ":" + std::getenv("PATH")}}});
    ASSERT_TRUE(server->WaitForStdout("Press Ctrl+C to stop.", 20s)) << server->Stderr();
    // Start-up did not wait for a late answer.
    if (c.then.starts_with("sleep")) {
      EXPECT_EQ(server->Stderr().find(kWarning), std::string::npos) << server->Stderr();
    }
    // Asked, and given the opener's watch and more to speak up.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         !fs::exists(bin / "asked") && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    if (c.warning.empty()) {
      std::this_thread::sleep_for(testsupport::Scaled(3s));
      EXPECT_EQ(server->Stderr().find(kWarning), std::string::npos) << server->Stderr();
    } else {
      EXPECT_TRUE(server->WaitForStderr(kWarning + c.warning + "\n", 20s)) << server->Stderr();
    }
    std::ifstream asked(bin / "asked");
    std::string url;
    std::getline(asked, url);
    EXPECT_EQ(url, "http://localhost:" + std::to_string(port));
    // An opener still running holds neither the shutdown nor the port.
    server->Signal(SIGINT);
    auto status = server->Wait(20s);
    EXPECT_TRUE(status && status->code == 0) << server->Stdout() << server->Stderr();
    EXPECT_NE(server->Stdout().find("Bye!"), std::string::npos) << server->Stdout();
    if (c.then.starts_with("exec")) {
      EXPECT_TRUE(CanListenOn(port));
      std::ifstream pidFile(bin / "pid");
      pid_t pid = 0;
      ASSERT_TRUE(pidFile >> pid);
      EXPECT_EQ(::kill(pid, SIGKILL), 0);
    }
  }
  fs::remove_all(bin);
}

}  // namespace
