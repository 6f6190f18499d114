// The keyboard on a private Xvfb with openbox, judged by a real GTK application: what its
// field and its clipboard hold and which of its shortcuts fired. Shortcuts go through the
// macos_shortcut and hotkey tools, typing through type_text, under several layouts and
// lock states, and a second X client holds grabs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "desktop/desktop.h"
#include "desktop/x11/x11_desktop.h"
#include "input/darwin_input_controller.h"
#include "input/input_controller.h"
#include "mcp/action_tools.h"
#include "mcp/macos_tools.h"
#include "mcp/registry.h"
#include "subprocess.h"
#include "xvfb_session.h"

// Last: Xlib's macros (None, Bool) would rename what the headers above declare.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace mcp {
namespace {

using namespace std::chrono_literals;

class KeysX11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testsupport::XvfbAvailable()) return;
    x_ = testsupport::XvfbSession::Start();
    auto d = desktop::NewX11Desktop(x_->Display());
    ASSERT_TRUE(d) << d.error().Text();
    previous_ = desktop::Install(std::move(*d));
    other_ = XOpenDisplay(x_->Display().c_str());
    ASSERT_NE(other_, nullptr);
    // Short pauses: the keys are the same, the texts arrive sooner.
    input_ = std::make_shared<input::DarwinInputController>(
        [](const base::Context& ctx, std::chrono::milliseconds d) {
          (void)ctx.WaitFor(std::min<std::chrono::milliseconds>(d, 5ms));
        },
        input::ProcessRandom());
    ASSERT_TRUE(RegisterActionTools(registry_, {.Input = input_}));
    ASSERT_TRUE(RegisterMacOSTools(registry_, {.Input = input_}));
  }
  static void TearDownTestSuite() {
    if (!x_) return;
    XCloseDisplay(other_);
    input_.reset();
    desktop::Install(previous_);
    x_.reset();
  }
  void SetUp() override {
    if (!x_) GTEST_SKIP() << "Xvfb or openbox is not installed";
    Layout({"us"});
    Locks(0);
  }
  void TearDown() override {
    if (window_) window_->Stop();
    window_.reset();
  }

  // setxkbmap on the test's server, as a user changes the layout while the server runs.
  static void Layout(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"setxkbmap", "-display", x_->Display()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = testsupport::Subprocess::Start({.argv = argv});
    auto status = p->Wait(10s);
    ASSERT_TRUE(status && status->code == 0) << p->Stderr();
  }
  // The locked modifiers (LockMask, the Num Lock modifier) and group of the keyboard.
  static void Locks(unsigned mods, int group = 0) {
    XkbLockModifiers(other_, XkbUseCoreKbd, LockMask | NumLockMask(), mods);
    XkbLockGroup(other_, XkbUseCoreKbd, group);
    XSync(other_, False);
  }
  static unsigned NumLockMask() { return XkbKeysymToModifiers(other_, XK_Num_Lock); }
  static XkbStateRec State() {
    XkbStateRec s{};
    XkbGetState(other_, XkbUseCoreKbd, &s);
    return s;
  }

  // The GTK window with `text` in its field, selected, and the keyboard focus. A window
  // the window manager left without the focus is started again.
  void Open(const std::string& text = "") {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (window_) window_->Stop();
      window_ = x_->Run(
          {"/usr/bin/python3", PELKO_TEST_SUPPORT_DIR "/gtk_keys_window.py", "Pelko keys", text},
          {.env = {{"NO_AT_BRIDGE", "1"}}, .quietStderr = true});
      if (Next("ready", 8s)) return;
    }
    FAIL() << "the window never got the focus";
  }
  // The next line that starts with `word`.
  std::optional<std::string> Next(const std::string& word, std::chrono::milliseconds timeout = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = window_->ReadLine(100ms);
      if (line && (*line == word || line->starts_with(word + " "))) return line;
    }
    return std::nullopt;
  }
  // The JSON text of the next line that starts with `word`.
  std::optional<std::string> NextText(const std::string& word,
                                      std::chrono::milliseconds timeout = 3s) {
    auto line = Next(word, timeout);
    if (!line) return std::nullopt;
    auto v = nlohmann::json::parse(line->substr(word.size() + 1), nullptr, false);
    return v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt;
  }
  // Waits until the field holds `want`; what it held last otherwise.
  std::string FieldBecomes(const std::string& want) {
    std::string last = "(no change)";
    while (auto t = NextText("text")) {
      last = *t;
      if (last == want) break;
    }
    return last;
  }

  // Runs a tool; its error text, or empty when it succeeded.
  static std::string Call(const std::string& tool, const nlohmann::json& args) {
    auto r = registry_.Get(tool)->Execute(base::Context::Background(), args.dump());
    if (!r) return r.error().Text();
    return r->IsError ? r->Error : "";
  }

  static inline std::unique_ptr<testsupport::XvfbSession> x_;
  static inline std::shared_ptr<desktop::Desktop> previous_;
  static inline ::Display* other_ = nullptr;
  static inline std::shared_ptr<input::InputController> input_;
  static inline Registry registry_;
  std::unique_ptr<testsupport::Subprocess> window_;
};

// Each macOS shortcut does what it means in a Linux application, or says it cannot.
TEST_F(KeysX11Test, ShortcutsDoWhatTheyMeanOrSaySo) {
  struct Case {
    std::string name;
    std::string expect;  // "clipboard <text>", "text <text>", "accel <name>", or an error
  };
  const std::vector<Case> cases = {
      {"copy", "clipboard hello clipboard"},
      {"cut", "text "},
      {"select_all", "text X"},
      {"undo", "accel undo"},
      {"redo", "accel redo"},
      {"save", "accel save"},
      {"find", "accel find"},
      {"close_window", "accel close"},
      {"close_tab", "accel close"},
      {"new_tab", "accel new_tab"},
      {"back", "accel back"},
      {"forward", "accel forward"},
      {"fullscreen", "accel fullscreen"},
      {"screenshot", "wm Print"},  // openbox binds Print: its screenshot key
      {"screenshot_region", "accel print_region"},
      {"spotlight",
       "shortcut \"spotlight\" failed: Cmd+Space (Spotlight) is not available on "
       "this desktop"},
      {"minimize",
       "shortcut \"minimize\" failed: Cmd+M (Minimize) is not available on this "
       "desktop"},
      {"hide", "shortcut \"hide\" failed: Cmd+H (Hide) is not available on this desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open("hello clipboard");
    const std::string err = Call("macos_shortcut", {{"action", c.name}});
    const std::string word = c.expect.substr(0, c.expect.find(' '));
    const std::string want = c.expect.substr(c.expect.find(' ') + 1);
    if (word == "wm") {
      ASSERT_EQ(err, "");
      EXPECT_FALSE(Next("key", 500ms)) << "the window got the key, not the window manager";
    } else if (word == "shortcut") {
      EXPECT_EQ(err, c.expect);
      EXPECT_FALSE(Next("key", 500ms)) << "a key arrived";
    } else {
      ASSERT_EQ(err, "");
      if (c.name == "select_all") {
        // After the caret went to the end, only select all makes the X replace it all.
        ASSERT_EQ(Call("hotkey", {{"keys", {55, 124}}}), "");  // Cmd+Right: End
        ASSERT_EQ(Call("macos_shortcut", {{"action", "select_all"}}), "");
        ASSERT_EQ(Call("type_text", {{"text", "X"}}), "");
        EXPECT_EQ(FieldBecomes("X"), "X");
      } else if (word == "text" || word == "clipboard" || word == "accel") {
        EXPECT_EQ(NextText(word).value_or("(nothing)"), want);
      }
    }
    window_->Stop();
  }
}

// Switching applications is the window manager's Alt+Tab: the focus moves to the other
// window.
TEST_F(KeysX11Test, SwitchAppMovesTheFocus) {
  auto first = x_->Run({"/usr/bin/python3", PELKO_TEST_SUPPORT_DIR "/gtk_keys_window.py", "one"},
                       {.env = {{"NO_AT_BRIDGE", "1"}}, .quietStderr = true});
  ASSERT_TRUE(first->WaitForStdout("ready", 20s));
  Open();
  ASSERT_EQ(Call("macos_shortcut", {{"action", "switch_app"}}), "");
  EXPECT_TRUE(Next("focus 0", 3s)) << "the focus stayed";
  first->Stop();
}

// Hotkeys by key code: Command on either hand is Control; paste brings back what copy
// took; the text-navigation meaning of Cmd+arrows.
TEST_F(KeysX11Test, HotkeysPressWhatTheyMean) {
  Open("hello clipboard");
  for (std::vector<int> copy : {std::vector{55, 8}, {54, 8}, {59, 8}}) {
    ASSERT_EQ(Call("hotkey", {{"keys", copy}}), "");
    EXPECT_EQ(NextText("clipboard").value_or("(nothing)"), "hello clipboard");
  }
  ASSERT_EQ(Call("hotkey", {{"keys", {55, 7}}}), "");  // cut
  EXPECT_EQ(FieldBecomes(""), "");
  ASSERT_EQ(Call("hotkey", {{"keys", {55, 9}}}), "");  // paste
  EXPECT_EQ(FieldBecomes("hello clipboard"), "hello clipboard");
  ASSERT_EQ(Call("hotkey", {{"keys", {55, 123}}}), "");  // Cmd+Left: to the start
  ASSERT_EQ(Call("type_text", {{"text", ">"}}), "");
  EXPECT_EQ(FieldBecomes(">hello clipboard"), ">hello clipboard");
  ASSERT_EQ(Call("hotkey", {{"keys", {55, 56, 6}}}), "");
  EXPECT_EQ(NextText("accel").value_or("(nothing)"), "redo");
  ASSERT_EQ(Call("hotkey", {{"keys", {55, 56, 4}}}),
            "hotkey failed: Cmd+Shift+H is not available on this desktop");
  // Whatever the lock state, the chord's own keys.
  Locks(LockMask | NumLockMask());
  ASSERT_EQ(Call("hotkey", {{"keys", {55, 1}}}), "");
  EXPECT_EQ(NextText("accel").value_or("(nothing)"), "save");
  Locks(0, 0);
}

// A layout changed while the server runs is followed at once: after `setxkbmap fr` the
// letters that moved still type themselves.
TEST_F(KeysX11Test, ALayoutChangedMeanwhileIsFollowed) {
  Open();
  ASSERT_EQ(Call("type_text", {{"text", "hello qwa"}}), "");
  EXPECT_EQ(FieldBecomes("hello qwa"), "hello qwa");
  Layout({"fr"});
  ASSERT_EQ(Call("type_text", {{"text", " r; 6rf x"}}), "");
  EXPECT_EQ(FieldBecomes("hello qwa r; 6rf x"), "hello qwa r; 6rf x");
  // What no key types fails by name, and nothing of it arrives.
  EXPECT_EQ(Call("type_text", {{"text", "\x01"}}),
            "type_text failed: cannot type \"\\x01\" (U+0001): it is a control character");
  EXPECT_FALSE(Next("text", 300ms));
}

// While another client holds a grab, nothing is posted and the action says why.
TEST_F(KeysX11Test, AGrabByAnotherClientFailsTheAction) {
  Open();
  for (int mode : {GrabModeAsync, GrabModeSync}) {
    SCOPED_TRACE(mode == GrabModeAsync ? "asynchronous" : "synchronous");
    ASSERT_EQ(XGrabKeyboard(other_, DefaultRootWindow(other_), False, mode, mode, CurrentTime),
              GrabSuccess);
    XSync(other_, False);
    EXPECT_EQ(Call("type_text", {{"text", "hunter2"}}),
              "type_text failed: the keyboard is grabbed by another X client: nothing was "
              "posted");
    EXPECT_EQ(Call("hotkey", {{"keys", {55, 8}}}),
              "hotkey failed: the keyboard is grabbed by another X client: nothing was posted");
    XUngrabKeyboard(other_, CurrentTime);
    XSync(other_, False);
    // The first thing the field receives afterwards is what is typed then.
    ASSERT_EQ(Call("type_text", {{"text", "ok"}}), "");
    EXPECT_EQ(NextText("text").value_or("(nothing)"), "o");
    ASSERT_EQ(Call("hotkey", {{"keys", {55, 0}}}), "");
    ASSERT_EQ(Call("hotkey", {{"keys", {51}}}), "");
    FieldBecomes("");
    ASSERT_EQ(XGrabPointer(other_, DefaultRootWindow(other_), False, ButtonPressMask, mode, mode,
                           None, None, CurrentTime),
              GrabSuccess);
    XSync(other_, False);
    EXPECT_EQ(Call("click", {{"x", 100}, {"y", 100}}),
              "click failed: the pointer is grabbed by another X client: nothing was posted");
    EXPECT_EQ(Call("scroll", {{"x", 100}, {"y", 100}, {"delta_y", 40}}),
              "scroll failed: the pointer is grabbed by another X client: nothing was posted");
    XUngrabPointer(other_, CurrentTime);
    XSync(other_, False);
  }
}

struct Typing {
  std::vector<std::string> layout;  // setxkbmap arguments
  int group;
  bool caps;
  bool num;
};

// Every text arrives exactly under every layout and lock state, and the state is as it
// was afterwards.
TEST_F(KeysX11Test, TypedTextArrivesExactlyUnderAnyLayoutAndLocks) {
  const std::vector<std::string> texts = {
      "Hello World 123 !@#$%^&*()_+-=[]{};':\",./<>?`~\\|",
      "déjà vu Ærø ß ñ ¿ü",
      "中文 日本語 한국어",
      "emoji 😀🎉",
      "e\u0301 a\u0308 n\u0303",
      "руддщ йцф",
  };
  const std::vector<Typing> setups = {
      {{"us"}, 0, false, false},    {{"us"}, 0, true, true},      {{"fr"}, 0, false, false},
      {{"fr"}, 0, true, false},     {{"de"}, 0, false, true},     {{"de"}, 0, true, false},
      {{"us,ru"}, 0, false, false}, {{"us,ru"}, 1, false, false}, {{"us,ru"}, 1, true, true},
  };
  Open();
  std::string field;
  for (const Typing& s : setups) {
    Layout(s.layout);
    const unsigned locks = (s.caps ? LockMask : 0) | (s.num ? NumLockMask() : 0);
    Locks(locks, s.group);
    for (const std::string& text : texts) {
      SCOPED_TRACE(s.layout[0] + " group " + std::to_string(s.group) + (s.caps ? " caps" : "") +
                   (s.num ? " num" : "") + ": " + text);
      ASSERT_EQ(Call("type_text", {{"text", text}}), "");
      field += text;
      EXPECT_EQ(FieldBecomes(field), field);
      const XkbStateRec after = State();
      EXPECT_EQ(after.locked_group, s.group);
      EXPECT_EQ(after.locked_mods & (LockMask | NumLockMask()), locks);
      // Start the next text in an empty field.
      ASSERT_EQ(Call("hotkey", {{"keys", {55, 0}}}), "");
      ASSERT_EQ(Call("hotkey", {{"keys", {51}}}), "");
      FieldBecomes("");
      field.clear();
    }
  }
}

}  // namespace
}  // namespace mcp
