// The dashboard opened at start-up on the X11 desktop, through an xdg-open of the test's
// own: one that fails is reported, one that works is not.

#include <gtest/gtest.h>
#include <signal.h>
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

TEST(BrowserOpenTest, AnOpenerThatFailsIsReported) {
  if (!testsupport::XvfbAvailable()) GTEST_SKIP() << "Xvfb or openbox is not installed";
  auto x = testsupport::XvfbSession::Start({.window_manager = false});
  const fs::path bin =
      fs::temp_directory_path() / ("pelko-browser-open-" + std::to_string(getpid()));
  struct Case {
    int exitStatus;
    std::string warning;  // empty: none
  };
  for (const Case& c : {Case{1, "exit status 1"}, Case{4, "exit status 4"}, Case{0, ""}}) {
    SCOPED_TRACE(c.exitStatus);
    fs::remove_all(bin);
    fs::create_directories(bin);
    {
      std::ofstream opener(bin / "xdg-open");
      opener << "#!/bin/sh\necho \"$@\" > \"" << (bin / "asked").string() << "\"\nexit "
             << c.exitStatus << "\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const int port = testsupport::FreePort();
    auto server = x->Run(
        {PELKO_BINARY, "-port=" + std::to_string(port), "-shm=false"},
        {.env = {{"PELKO_DESKTOP", "x11"}, {"PATH", bin.string() + ":" + std::getenv("PATH")}}});
    ASSERT_TRUE(server->WaitForStdout("Press Ctrl+C to stop.", 20s)) << server->Stderr();
    if (c.warning.empty()) {
      // Asked, and given the opener's watch and more to speak up.
      for (auto until = std::chrono::steady_clock::now() + 20s;
           !fs::exists(bin / "asked") && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
      std::this_thread::sleep_for(testsupport::Scaled(3s));
      EXPECT_EQ(server->Stderr().find(kWarning), std::string::npos) << server->Stderr();
    } else {
      EXPECT_TRUE(server->WaitForStderr(kWarning + c.warning + "\n", 20s)) << server->Stderr();
    }
    std::ifstream asked(bin / "asked");
    std::string url;
    std::getline(asked, url);
    EXPECT_EQ(url, "http://localhost:" + std::to_string(port));
    server->Signal(SIGINT);
    auto status = server->Wait(20s);
    EXPECT_TRUE(status && status->code == 0) << server->Stderr();
  }
  fs::remove_all(bin);
}

}  // namespace
