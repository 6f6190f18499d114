// The dashboard's own browser window drops out of the captured frames: the real executable
// on a private Xvfb, and a real Chromium window showing the page.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "imaging/jpeg.h"
#include "local_http.h"
#include "subprocess.h"
#include "xvfb_session.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// How many pixels inside `r` (less a margin for JPEG ringing at its edges) have a channel
// brighter than `level`.
int brightPixels(const imaging::Image& image, Rect r, int level) {
  constexpr int kMargin = 8;
  int count = 0;
  for (int y = std::max(r.y + kMargin, 0); y < std::min(r.y + r.height - kMargin, image.Height);
       ++y)
    for (int x = std::max(r.x + kMargin, 0); x < std::min(r.x + r.width - kMargin, image.Width);
         ++x) {
      const uint8_t* p = image.Pixels.get() + (static_cast<size_t>(y) * image.Width + x) * 4;
      if (p[0] > level || p[1] > level || p[2] > level) ++count;
    }
  return count;
}

template <typename F>
bool eventually(F check, std::chrono::seconds patience) {
  for (auto until = std::chrono::steady_clock::now() + patience;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms))
    if (check()) return true;
  return false;
}

TEST(DashboardWindowTest, ChromiumShowingThePageIsLeftOutOfTheFrames) {
  if (!testsupport::XvfbAvailable()) GTEST_SKIP() << "Xvfb or openbox is not installed";
  auto x = testsupport::XvfbSession::Start();
  const int port = testsupport::FreePort();
  auto server =
      x->Run({PELKO_BINARY, "-port=" + std::to_string(port), "-open-browser=false", "-shm=false"},
             {.env = {{"PELKO_DESKTOP", "x11"}}});
  ASSERT_TRUE(server->WaitForStdout("\nPress Ctrl+C to stop.\n", 10s)) << server->Stderr();

  const fs::path profile =
      fs::temp_directory_path() / ("pelko-chromium-" + std::to_string(getpid()));
  fs::remove_all(profile);
  auto browser =
      x->Run({"chromium", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--user-data-dir=" + profile.string(), "--window-position=40,40",
              "--window-size=900,640", "--app=http://127.0.0.1:" + std::to_string(port) + "/"},
             {.quietStderr = true});  // its helpers may outlive it

  // The window as the capture lists it, titled by the page.
  nlohmann::json window;
  ASSERT_TRUE(eventually(
      [&] {
        auto list =
            nlohmann::json::parse(testsupport::HttpGet(port, "/api/windows").body, nullptr, false);
        if (!list.is_object()) return false;
        for (const auto& w : list["windows"])
          if (w["title"].get<std::string>().find("Pelko Sablune") != std::string::npos &&
              w["width"].get<int>() > 100)
            window = w;
        return !window.is_null();
      },
      30s))
      << server->Stderr();
  const Rect r{window["x"], window["y"], window["width"], window["height"]};

  auto excluded = [&] {
    auto reply = nlohmann::json::parse(testsupport::HttpGet(port, "/api/windows/exclude").body,
                                       nullptr, false);
    return reply.is_object() && reply["excluded_window_ids"].is_array() &&
           std::ranges::count(reply["excluded_window_ids"], window["window_id"]) == 1;
  };
  auto frame = [&] {
    auto jpeg = testsupport::HttpGet(port, "/api/capture/once").body;
    auto image =
        imaging::decodeJPEG(std::span(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size()));
    EXPECT_TRUE(image) << image.error().Text();
    return image ? std::move(*image) : imaging::Image{};
  };

  // The automatic pass finds it (its first comes about 5 s after the capture started)...
  ASSERT_TRUE(eventually(excluded, 20s)) << window.dump() << "\n" << server->Stderr();
  EXPECT_NE(server->Stderr().find("[SCK] Auto-exclude: updating 1 window(s)"), std::string::npos)
      << server->Stderr();
  // ...and the window's place in the frames is masked (the pointer, drawn on top, moved away).
  ASSERT_EQ(x->Run({"xdotool", "mousemove", "1275", "795"})->Wait(10s)->code, 0);
  EXPECT_TRUE(eventually([&] { return brightPixels(frame(), r, 24) == 0; }, 5s));

  // Once a client clears the exclusion the page shows again: the check above can fail.
  ASSERT_EQ(testsupport::HttpRequest("DELETE", port, "/api/windows/exclude").status, 200);
  EXPECT_TRUE(eventually([&] { return brightPixels(frame(), r, 100) > 100; }, 10s));

  browser->Stop();
  server->Signal(SIGINT);
  auto status = server->Wait(10s);
  EXPECT_TRUE(status && status->code == 0) << server->Stdout();
  fs::remove_all(profile);
}

}  // namespace
