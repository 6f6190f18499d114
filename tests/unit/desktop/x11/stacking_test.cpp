// What is stacked where comes from the X server's window tree, whatever the root's EWMH
// lists and a window's own properties claim: any client may write those.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "desktop/x11/connection.h"
#include "desktop/x11/ewmh.h"
#include "subprocess.h"
#include "xvfb_session.h"
// After gtest: Xlib's macros would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace desktop::x11 {
namespace {

using namespace std::chrono_literals;

class StackingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testsupport::XvfbAvailable()) return;
    x_ = testsupport::XvfbSession::Start();
    dpy_ = XOpenDisplay(x_->Display().c_str());
    auto c = Connection::Open(x_->Display());
    ASSERT_TRUE(c) << c.error().Text();
    conn_ = std::move(*c);
  }
  static void TearDownTestSuite() {
    conn_.reset();
    if (dpy_) XCloseDisplay(dpy_);
    dpy_ = nullptr;
    x_.reset();
  }
  void SetUp() override {
    if (!x_) GTEST_SKIP() << "Xvfb or openbox is not installed";
  }
  void TearDown() override {
    if (!dpy_) return;
    for (::Window w : made_) XDestroyWindow(dpy_, w);
    XSync(dpy_, False);
  }

  // A window that no window manager touches, mapped on top of the others.
  ::Window Make(int x, int y, int w, int h, bool input_only = false) {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    ::Window win = XCreateWindow(
        dpy_, DefaultRootWindow(dpy_), x, y, w, h, 0, input_only ? 0 : CopyFromParent,
        input_only ? InputOnly : InputOutput, CopyFromParent, CWOverrideRedirect, &attrs);
    XMapWindow(dpy_, win);
    XSync(dpy_, False);
    made_.push_back(win);
    return win;
  }

  static void SetWindows(::Window w, const char* name, const std::vector<unsigned long>& ids) {
    XChangeProperty(dpy_, w, XInternAtom(dpy_, name, False), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(ids.data()),
                    static_cast<int>(ids.size()));
    XSync(dpy_, False);
  }
  static void SetCardinals(::Window w, const char* name, std::vector<long> v) {
    XChangeProperty(dpy_, w, XInternAtom(dpy_, name, False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(v.data()), static_cast<int>(v.size()));
    XSync(dpy_, False);
  }
  static std::vector<unsigned long> Listed() {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> ids;
    if (XGetWindowProperty(dpy_, DefaultRootWindow(dpy_),
                           XInternAtom(dpy_, "_NET_CLIENT_LIST", False), 0, 1024, False, XA_WINDOW,
                           &type, &format, &n, &after, &data) == Success &&
        data) {
      auto* p = reinterpret_cast<unsigned long*>(data);
      ids.assign(p, p + n);
    }
    if (data) XFree(data);
    return ids;
  }

  static bool Covered(const std::vector<Rect>& areas, Point p) {
    for (const Rect& r : areas)
      if (r.Contains(p)) return true;
    return false;
  }
  static std::vector<Rect> Masks(::Window w) {
    const uint32_t id = static_cast<uint32_t>(w);
    return ExceptedAreas(*conn_, std::span(&id, 1));
  }

  // A managed probe window, once the window manager lists it.
  struct Probe {
    std::unique_ptr<testsupport::Subprocess> process;
    ::Window id = 0;
  };
  static Probe StartProbe(const std::string& title, const std::string& geometry) {
    Probe p{
        x_->Run({PELKO_TEST_BIN_DIR "/pelko-x-probe", "--title", title, "--geometry", geometry}),
        0};
    auto ready = p.process->ReadLine(10s);
    EXPECT_TRUE(ready && ready->starts_with("ready 0x"));
    if (ready) p.id = std::stoul(ready->substr(6), nullptr, 16);
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      auto l = Listed();
      if (std::find(l.begin(), l.end(), p.id) != l.end()) return p;
    }
    ADD_FAILURE() << title << " never managed";
    return p;
  }
  static std::vector<std::string> Titles(const ShareableContent& c) {
    std::vector<std::string> t;
    for (const auto& w : c.windows) t.push_back(w.title);
    return t;
  }

  static inline std::unique_ptr<testsupport::XvfbSession> x_;
  static inline ::Display* dpy_ = nullptr;
  static inline std::unique_ptr<Connection> conn_;
  std::vector<::Window> made_;
};

// An excepted window is cut by exactly what the server draws over it: drawn windows above,
// whatever the lists and the windows' own properties say; not by one below, nor by an
// input-only one.
TEST_F(StackingTest, MasksFollowTheServersStackingOrder) {
  const ::Window excepted = Make(100, 100, 400, 300);
  const ::Window above = Make(300, 200, 400, 300);
  const Point bare{150, 150}, overlap{350, 250};
  auto check = [&](const char* what, bool overlap_masked) {
    SCOPED_TRACE(what);
    auto areas = Masks(excepted);
    EXPECT_TRUE(Covered(areas, bare));
    EXPECT_EQ(Covered(areas, overlap), overlap_masked);
    EXPECT_FALSE(Covered(areas, {600, 450}));  // of the window above only
  };
  check("as stacked", false);

  // Lies: the excepted window listed on top, it "hidden", the one above with frame extents
  // reaching over the whole screen.
  const ::Window root = DefaultRootWindow(dpy_);
  SetWindows(root, "_NET_CLIENT_LIST_STACKING", {above, excepted});
  SetWindows(root, "_NET_CLIENT_LIST", {above, excepted});
  const Atom hidden = XInternAtom(dpy_, "_NET_WM_STATE_HIDDEN", False);
  XChangeProperty(dpy_, excepted, XInternAtom(dpy_, "_NET_WM_STATE", False), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&hidden), 1);
  SetCardinals(above, "_NET_FRAME_EXTENTS", {2000, 2000, 2000, 2000});
  check("with lying properties", false);

  Make(0, 0, 1280, 800, /*input_only=*/true);
  check("under an input-only window", false);

  XLowerWindow(dpy_, above);
  XSync(dpy_, False);
  check("the other window lowered", true);

  XRaiseWindow(dpy_, above);
  XUnmapWindow(dpy_, excepted);
  XSync(dpy_, False);
  EXPECT_TRUE(Masks(excepted).empty()) << "an unmapped window shows nowhere";
  XDestroyWindow(dpy_, excepted);
  XSync(dpy_, False);
  EXPECT_TRUE(Masks(excepted).empty()) << "a window that is gone shows nowhere";
  EXPECT_TRUE(Masks(0x7E001234).empty()) << "an id of no window shows nowhere";
  SetWindows(root, "_NET_CLIENT_LIST_STACKING", {});
  SetWindows(root, "_NET_CLIENT_LIST", {});
}

// Many small windows over an excepted one: the work stays bounded, and whatever is not
// under one of them stays masked.
TEST_F(StackingTest, ASwarmOfWindowsAboveLeavesNothingOfTheExceptedOneShowing) {
  const ::Window excepted = Make(100, 100, 400, 400);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) Make(100 + x * 10, 100 + y * 10, 5, 5);
  auto areas = Masks(excepted);
  ASSERT_FALSE(areas.empty());
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) {
      const Point gap{100 + x * 10 + 7.0, 100 + y * 10 + 7.0};  // between the small windows
      ASSERT_TRUE(Covered(areas, gap)) << gap.x << "," << gap.y;
    }
}

// More excepted windows than areas a sample may draw: fewer areas, and every one of the
// windows still inside them.
TEST_F(StackingTest, ManyExceptedWindowsStayMaskedInABoundedNumberOfAreas) {
  std::vector<uint32_t> excepted;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) excepted.push_back(Make(200 + x * 20, 50 + y * 15, 10, 10));
  auto areas = ExceptedAreas(*conn_, excepted);
  ASSERT_FALSE(areas.empty());
  EXPECT_LT(areas.size(), excepted.size());
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x)
      ASSERT_TRUE(Covered(areas, {200 + x * 20 + 5.0, 50 + y * 15 + 5.0})) << x << "," << y;
}

// A managed window is masked with its decorations; a window that another client puts
// inside its frame or inside it, whatever extents it claims, is masked as itself only, and
// listed so.
TEST_F(StackingTest, AWindowPlantedInAnothersFrameTakesOnlyItsOwnPlace) {
  auto bank = StartProbe("bank", "300x200+400+300");
  ::Window root = 0, frame = 0, *kids = nullptr;
  unsigned int n = 0;
  ASSERT_TRUE(XQueryTree(dpy_, bank.id, &root, &frame, &kids, &n));
  if (kids) XFree(kids);
  ASSERT_NE(frame, root) << "the window manager did not reparent the window";
  XWindowAttributes client{}, outer{};
  ASSERT_TRUE(XGetWindowAttributes(dpy_, bank.id, &client));
  ASSERT_TRUE(XGetWindowAttributes(dpy_, frame, &outer));
  const Point title_bar{outer.x + outer.width / 2.0, outer.y + 2.0};
  const Point content{outer.x + client.x + client.width - 20.0,
                      outer.y + client.y + client.height - 20.0};
  {
    auto areas = Masks(bank.id);
    EXPECT_TRUE(Covered(areas, title_bar));
    EXPECT_TRUE(Covered(areas, content));
  }
  for (::Window parent : {frame, bank.id}) {
    SCOPED_TRACE(parent == frame ? "in the frame" : "in the window");
    // Override-redirect, so that no window manager stands between it and its mapping.
    XSetWindowAttributes set{};
    set.override_redirect = True;
    ::Window planted = XCreateWindow(dpy_, parent, 5, 25, 40, 30, 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWOverrideRedirect, &set);
    XStoreName(dpy_, planted, "pelko planted");
    XMapRaised(dpy_, planted);
    XSync(dpy_, False);
    made_.push_back(planted);
    // Extents that would lead from it to the whole frame.
    SetCardinals(planted, "_NET_FRAME_EXTENTS", {5, outer.width - 45, 25, outer.height - 55});
    XWindowAttributes attrs{};
    ASSERT_TRUE(XGetWindowAttributes(dpy_, planted, &attrs));
    ASSERT_EQ(attrs.map_state, IsViewable);
    auto areas = Masks(planted);
    EXPECT_FALSE(Covered(areas, content));
    EXPECT_FALSE(Covered(areas, title_bar));
    int px = 0, py = 0;
    ::Window child = 0;
    XTranslateCoordinates(dpy_, planted, DefaultRootWindow(dpy_), 0, 0, &px, &py, &child);
    EXPECT_TRUE(Covered(areas, {px + 20.0, py + 15.0}));
    SetWindows(DefaultRootWindow(dpy_), "_NET_CLIENT_LIST", {bank.id, planted});
    bool listed = false;
    for (const auto& w : QueryContent(*conn_, true).windows)
      if (w.id == planted) {
        listed = true;
        EXPECT_EQ(w.frame, (Rect{double(px), double(py), 40, 30}));
      }
    EXPECT_TRUE(listed);
  }
}

// The listing names the window manager's clients and orders them as the server stacks
// their frames; lists too long to read whole, full of ids of no window, or windows whose
// titles are huge cost no more than the real windows.
TEST_F(StackingTest, ListingTakesTheOrderFromTheServerAndReadsBoundedProperties) {
  auto lower = StartProbe("lower window", "200x150+100+100");
  auto upper = StartProbe("upper window", "200x150+200+150");
  const ::Window root = DefaultRootWindow(dpy_);
  auto front_to_back = [&] {
    std::vector<std::string> order;
    for (const auto& t : Titles(QueryContent(*conn_, true)))
      if (t == "lower window" || t == "upper window") order.push_back(t);
    return order;
  };
  const std::vector<std::string> truth{"upper window", "lower window"};
  ASSERT_EQ(front_to_back(), truth);

  struct Case {
    const char* name;
    std::vector<unsigned long> ids;
  };
  std::vector<unsigned long> flood;
  for (unsigned long i = 0; i < 200'000; ++i) flood.push_back(0x7E000000 + i);
  std::vector<unsigned long> flood_after{upper.id, lower.id};
  flood_after.insert(flood_after.end(), flood.begin(), flood.end());
  std::vector<unsigned long> flood_before = flood;
  flood_before.push_back(lower.id);
  flood_before.push_back(upper.id);
  for (const Case& c :
       {Case{"reversed", {upper.id, lower.id}}, Case{"ids of no window after", flood_after},
        Case{"ids of no window before, past what is read", flood_before}}) {
    SCOPED_TRACE(c.name);
    SetWindows(root, "_NET_CLIENT_LIST_STACKING", c.ids);
    SetWindows(root, "_NET_CLIENT_LIST", c.ids);
    EXPECT_EQ(front_to_back(), truth);
  }

  // A title of a mebibyte is read in part.
  const std::string huge(1 << 20, 'a');
  XChangeProperty(dpy_, upper.id, XInternAtom(dpy_, "_NET_WM_NAME", False),
                  XInternAtom(dpy_, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(huge.data()),
                  static_cast<int>(huge.size()));
  XSync(dpy_, False);
  bool seen = false;
  for (const auto& w : QueryContent(*conn_, true).windows)
    if (w.id == upper.id) {
      seen = true;
      EXPECT_GT(w.title.size(), 0u);
      EXPECT_LT(w.title.size(), huge.size());
      EXPECT_EQ(w.title, huge.substr(0, w.title.size()));
    }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace desktop::x11
