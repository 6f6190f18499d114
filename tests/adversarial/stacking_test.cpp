// A hostile X client against the window listing and the masks of left-out windows: any client
// may write the root's EWMH lists, so what they claim must neither black out a window that the
// user sees nor make a listing, the pointer or the frames wait.

#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <future>

#include "pelko_fixture.h"
#include "support/time_scale.h"
#include "xvfb_session.h"
// After gtest: Xlib's macros (None, Bool) would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <jpeglib.h>

#include "support/x_window_properties.h"

namespace adversarial {
namespace {

using testsupport::Scaled;

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool Near(Rgb o) const {
    return std::abs(r - o.r) < 40 && std::abs(g - o.g) < 40 && std::abs(b - o.b) < 40;
  }
};

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  Rgb At(int x, int y) const {
    const uint8_t* p = rgb.data() + (static_cast<size_t>(y) * width + x) * 3;
    return {p[0], p[1], p[2]};
  }
};

struct JpegError {
  jpeg_error_mgr mgr{};
  std::jmp_buf jump{};
};

std::optional<Picture> Decode(const std::string& jpeg) {
  jpeg_decompress_struct d{};
  JpegError err;
  d.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = [](j_common_ptr c) {
    std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1);
  };
  Picture pic;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    return std::nullopt;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  pic.width = static_cast<int>(d.output_width);
  pic.height = static_cast<int>(d.output_height);
  pic.rgb.resize(static_cast<size_t>(pic.width) * pic.height * 3);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = pic.rgb.data() + static_cast<size_t>(d.output_scanline) * pic.width * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return pic;
}

template <typename F>
bool Eventually(F check, std::chrono::milliseconds patience) {
  for (auto until = std::chrono::steady_clock::now() + patience;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms))
    if (check()) return true;
  return false;
}

// The test's own X client: it makes windows and writes the root's lists as it likes.
class HostileClient {
 public:
  explicit HostileClient(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~HostileClient() {
    StopLying();
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool Ready() const { return dpy_ != nullptr; }

  // A window of one colour that no window manager places: it stays where it is put.
  ::Window MakeWindow(const std::string& title, unsigned long rgb, int x, int y, int w, int h) {
    XSetWindowAttributes attrs{};
    attrs.background_pixel = rgb;
    attrs.override_redirect = True;
    ::Window win =
        XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, w, h, 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWBackPixel | CWOverrideRedirect, &attrs);
    testsupport::SetWindowProperties(dpy_, win, x, y, w, h, "hostile", "Hostile", title);
    XMapWindow(dpy_, win);
    XSync(dpy_, False);
    return win;
  }
  void Lower(::Window w) {
    XLowerWindow(dpy_, w);
    XSync(dpy_, False);
  }

  // The window manager's list as it stands now.
  std::vector<unsigned long> List(const char* name) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> ids;
    if (XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, name, False), 0,
                           1 << 16, False, XA_WINDOW, &type, &format, &n, &after,
                           &data) == Success &&
        data) {
      auto* p = reinterpret_cast<unsigned long*>(data);
      ids.assign(p, p + n);
    }
    if (data) XFree(data);
    return ids;
  }

  // Writes both client lists as `lie` says, again and again: the window manager rewrites
  // them whenever its own list changes.
  void KeepLying(std::vector<unsigned long> stacking, std::vector<unsigned long> clients) {
    StopLying();
    stop_ = false;
    liar_ = std::thread([this, display = std::string(DisplayString(dpy_)),
                         stacking = std::move(stacking), clients = std::move(clients)] {
      ::Display* d = XOpenDisplay(display.c_str());
      if (!d) return;
      auto write = [&](const char* name, const std::vector<unsigned long>& ids) {
        XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, name, False), XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(ids.data()),
                        static_cast<int>(ids.size()));
      };
      while (!stop_) {
        write("_NET_CLIENT_LIST_STACKING", stacking);
        write("_NET_CLIENT_LIST", clients);
        XSync(d, False);
        for (int i = 0; i < 5 && !stop_; ++i) std::this_thread::sleep_for(100ms);
      }
      XCloseDisplay(d);
    });
  }
  void StopLying() {
    stop_ = true;
    if (liar_.joinable()) liar_.join();
  }

 private:
  ::Display* dpy_;
  std::atomic<bool> stop_{true};
  std::thread liar_;
};

// The executable on the X display, with its frames on /api/capture/once.
std::unique_ptr<Subprocess> StartOn(const testsupport::XvfbSession& x, int port) {
  auto p =
      x.Run({PELKO_BINARY, "-port=" + std::to_string(port), "-open-browser=false", "-shm=false"},
            {.env = {{"PELKO_DESKTOP", "x11"},
                     {"VLM_API_BASE", ""},
                     {"GEMINI_API_KEY", ""},
                     {"OLLAMA_ENDPOINT", ""}}});
  EXPECT_TRUE(p->WaitForStdout("Press Ctrl+C to stop.", kWait)) << p->Stderr();
  return p;
}

std::optional<Picture> Frame(int port) {
  auto reply = testsupport::HttpGet(port, "/api/capture/once");
  if (reply.status != 200) return std::nullopt;
  return Decode(reply.body);
}

uint64_t FrameNo(int port) {
  auto status =
      nlohmann::json::parse(testsupport::HttpGet(port, "/api/status").body, nullptr, false);
  return status.is_object() ? status.value("frame_no", uint64_t{0}) : 0;
}

void EndInOrder(Subprocess& p) {
  p.Signal(SIGINT);
  auto status = p.Wait(kWait);
  EXPECT_TRUE(status && !status->signaled && status->code == 0) << p.Stderr();
}

class StackingAdversarialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::XvfbAvailable()) GTEST_SKIP() << "Xvfb or openbox is not installed";
    x_ = testsupport::XvfbSession::Start();
    hostile_.emplace(x_->Display());
    ASSERT_TRUE(hostile_->Ready());
  }

  // A probe window the window manager manages, once it lists it.
  std::unique_ptr<Subprocess> Probe(const std::string& title, const std::string& colour,
                                    const std::string& geometry, bool motion = false) {
    std::vector<std::string> argv = {PELKO_TEST_BIN_DIR "/pelko-x-probe",
                                     "--title",
                                     title,
                                     "--color",
                                     colour,
                                     "--geometry",
                                     geometry};
    if (motion) argv.push_back("--motion");
    auto p = x_->Run(argv);
    auto ready = p->ReadLine(kWait);
    EXPECT_TRUE(ready && ready->starts_with("ready 0x")) << ready.value_or("(nothing)");
    const unsigned long id = ready ? std::stoul(ready->substr(6), nullptr, 16) : 0;
    EXPECT_TRUE(Eventually(
        [&] { return std::ranges::count(hostile_->List("_NET_CLIENT_LIST"), id) == 1; }, kWait));
    return p;
  }

  std::unique_ptr<testsupport::XvfbSession> x_;
  std::optional<HostileClient> hostile_;
};

// A screen-filling window whose title holds the self-exclusion word lies at the bottom of
// the stack, and the client lists it on top of every other: the window that the user sees
// over it stays in the frames, and only what shows of the left-out window is black.
TEST_F(StackingAdversarialTest, ABottomWindowListedOnTopBlacksOutNothingAboveIt) {
  auto bank = Probe("Bank statement", "2060c0", "400x300+300+200");
  const ::Window decoy = hostile_->MakeWindow("pelko decoy", 0x30D030, 0, 0, 1280, 800);
  hostile_->Lower(decoy);
  auto stacking = hostile_->List("_NET_CLIENT_LIST_STACKING");
  auto clients = hostile_->List("_NET_CLIENT_LIST");
  stacking.push_back(decoy);
  clients.push_back(decoy);
  hostile_->KeepLying(stacking, clients);

  const int port = testsupport::FreePort();
  auto pelko = StartOn(*x_, port);
  ASSERT_EQ(x_->Run({"xdotool", "mousemove", "1275", "795"})->Wait(kWait)->code, 0);
  const Rgb bank_colour{0x20, 0x60, 0xC0}, black{0, 0, 0};
  std::optional<Picture> last;
  // Beside the bank window the decoy is masked: the exclusion is in force...
  ASSERT_TRUE(Eventually(
      [&] {
        last = Frame(port);
        return last && last->At(100, 100).Near(black);
      },
      Scaled(10s)))
      << pelko->Stderr();
  // ...and the window above it is seen, in this frame and in those after it, including the
  // ones the automatic exclusion's passes (every 3 s) make.
  for (auto until = std::chrono::steady_clock::now() + Scaled(7s);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(500ms)) {
    last = Frame(port);
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->At(500, 380).Near(bank_colour))
        << "the window above the left-out one is black\n"
        << pelko->Stderr();
    EXPECT_TRUE(last->At(100, 100).Near(black)) << "the left-out window shows";
    if (HasFailure()) break;
  }
  hostile_->StopLying();
  EndInOrder(*pelko);
}

// 200,000 ids of no window in the stacking list (and as many in the client list): a listing
// answers at once and still names the real windows, a pointer move made meanwhile arrives,
// and frames keep coming while a window is left out of them.
TEST_F(StackingAdversarialTest, AFloodOfInvalidIdsInTheListsHoldsNothingBack) {
  auto bank = Probe("Bank statement", "2060c0", "400x300+300+200", /*motion=*/true);
  auto console = Probe("pelko console", "c03020", "300x200+100+480");
  auto painter = x_->Run({PELKO_TEST_BIN_DIR "/pelko-x-painter", "--title", "painter", "--geometry",
                          "200x150+900+500", "--period-ms", "20"});
  ASSERT_TRUE(painter->ReadLine(kWait));

  const int port = testsupport::FreePort();
  auto pelko = StartOn(*x_, port);
  // The console is left out from the start: every frame computes its mask.
  ASSERT_TRUE(pelko->WaitForStderr("Auto-excluding window", kWait)) << pelko->Stderr();

  auto stacking = hostile_->List("_NET_CLIENT_LIST_STACKING");
  const auto real = hostile_->List("_NET_CLIENT_LIST");
  std::vector<unsigned long> clients;
  for (unsigned long i = 0; i < 200'000; ++i) {
    stacking.push_back(0x7E000000 + i);  // above every real window
    clients.push_back(0x7E000000 + i);   // before every real window
  }
  clients.insert(clients.end(), real.begin(), real.end());
  hostile_->KeepLying(stacking, clients);
  std::this_thread::sleep_for(500ms);

  const auto started = std::chrono::steady_clock::now();
  auto listing = std::async(std::launch::async, [&] {
    return testsupport::HttpRequest("GET", port, "/api/windows", {}, 60s);
  });
  std::this_thread::sleep_for(100ms);

  // The pointer moves into the bank window, and the window sees it there.
  const uint64_t frames_before = FrameNo(port);
  auto moved = testsupport::HttpRequest("POST", port, "/api/action",
                                        R"({"action":"move","params":{"x":510,"y":390}})", 60s);
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_LT(std::chrono::steady_clock::now() - started, Scaled(3s)) << "the pointer move waited";
  bool arrived = false;
  for (auto until = std::chrono::steady_clock::now() + Scaled(3s);
       !arrived && std::chrono::steady_clock::now() < until;)
    if (auto line = bank->ReadLine(200ms)) arrived = *line == "motion 510 390";
  EXPECT_TRUE(arrived) << "the bank window saw no move to (510, 390)";

  // The painter changes the screen 50 times a second: frames come at the capture's pace.
  std::this_thread::sleep_for(2s);
  EXPECT_GE(FrameNo(port) - frames_before, 5u) << "frames stalled";

  ASSERT_EQ(listing.wait_for(Scaled(5s)), std::future_status::ready) << "the listing hangs";
  auto reply = listing.get();
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto list = nlohmann::json::parse(reply.body, nullptr, false);
  ASSERT_TRUE(list.is_object()) << reply.body;
  std::vector<std::string> titles;
  for (const auto& w : list["windows"]) titles.push_back(w.value("title", ""));
  EXPECT_THAT(titles, testing::IsSupersetOf({"Bank statement", "pelko console", "painter"}));
  hostile_->StopLying();
  EndInOrder(*pelko);
}

}  // namespace
}  // namespace adversarial
