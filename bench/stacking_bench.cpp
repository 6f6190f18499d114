// What the window stacking costs on a real X server (Xvfb): the masks of one left-out window
// at the bottom of N windows (computed twice for every sample while a window is left out),
// and a window listing of N windows; each also with 200,000 ids of no window in the root's
// client lists, which any client may write there.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

#include "desktop/x11/connection.h"
#include "desktop/x11/ewmh.h"
#include "xvfb_session.h"

namespace {

struct Scene {
  std::unique_ptr<testsupport::XvfbSession> session;
  std::unique_ptr<desktop::x11::Connection> conn;
  ::Display* dpy = nullptr;
  std::vector<unsigned long> windows;  // bottom to top
  ~Scene() {
    conn.reset();
    if (dpy) XCloseDisplay(dpy);
  }
};

// `n` titled windows in a cascade, listed bottom to top as a window manager would, and
// `invalid` ids of no window listed above them.
std::unique_ptr<Scene> Build(benchmark::State& state, int n, int invalid) {
  if (!testsupport::XvfbAvailable()) {
    state.SkipWithError("Xvfb is not installed");
    return nullptr;
  }
  auto s = std::make_unique<Scene>();
  s->session = testsupport::XvfbSession::Start({.window_manager = false});
  s->dpy = XOpenDisplay(s->session->Display().c_str());
  auto conn = desktop::x11::Connection::Open(s->session->Display());
  if (!s->dpy || !conn) {
    state.SkipWithError("no X connection");
    return nullptr;
  }
  s->conn = std::move(*conn);
  for (int i = 0; i < n; ++i) {
    ::Window w = XCreateSimpleWindow(s->dpy, DefaultRootWindow(s->dpy), 20 + (i * 7) % 600,
                                     20 + (i * 5) % 400, 400, 300, 0, 0, 0x808080);
    XStoreName(s->dpy, w, ("window " + std::to_string(i)).c_str());
    XMapWindow(s->dpy, w);
    s->windows.push_back(w);
  }
  std::vector<unsigned long> list = s->windows;
  for (int i = 0; i < invalid; ++i) list.push_back(0x7E000000 + i);
  for (const char* name : {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST"})
    XChangeProperty(s->dpy, DefaultRootWindow(s->dpy), XInternAtom(s->dpy, name, False), XA_WINDOW,
                    32, PropModeReplace, reinterpret_cast<const unsigned char*>(list.data()),
                    static_cast<int>(list.size()));
  XSync(s->dpy, False);
  return s;
}

void BM_ExceptedAreas(benchmark::State& state) {
  auto s = Build(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  if (!s) return;
  const uint32_t excepted = static_cast<uint32_t>(s->windows.front());
  for (auto _ : state)
    benchmark::DoNotOptimize(desktop::x11::ExceptedAreas(*s->conn, std::span(&excepted, 1)));
}
BENCHMARK(BM_ExceptedAreas)
    ->ArgsProduct({{8, 64}, {0, 200'000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_QueryContent(benchmark::State& state) {
  auto s = Build(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  if (!s) return;
  for (auto _ : state) benchmark::DoNotOptimize(desktop::x11::QueryContent(*s->conn, true));
}
BENCHMARK(BM_QueryContent)
    ->ArgsProduct({{8, 64}, {0, 200'000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
