#pragma once
// testsupport::XvfbSession: a private X server for tests. Xvfb picks a free display number
// itself (-displayfd), openbox runs on it so that EWMH properties and focus exist, and
// both are stopped by process id when the session goes. Start it once per test suite:
//
//   static std::unique_ptr<testsupport::XvfbSession> x;
//   static void SetUpTestSuite() { x = testsupport::XvfbSession::Start(); }
//   ... x->Display()  // ":17"

#include <memory>
#include <string>

#include "subprocess.h"

namespace testsupport {

class XvfbSession {
 public:
  struct Options {
    int width = 1280;
    int height = 800;
    bool window_manager = true;
    bool xtest = true;   // false: a server without the XTEST extension
    bool shm = true;     // false: a server without the MIT-SHM extension
    bool render = true;  // false: a server without the RENDER extension
  };
  // Aborts (throws) when the server or the window manager does not come up.
  [[nodiscard]] static std::unique_ptr<XvfbSession> Start(Options options);
  [[nodiscard]] static std::unique_ptr<XvfbSession> Start() { return Start(Options{}); }
  ~XvfbSession();

  const std::string& Display() const { return display_; }
  // The X server's process.
  pid_t ServerPid() const { return server_->Pid(); }
  // The environment a client of this server needs.
  std::map<std::string, std::string> Env() const { return {{"DISPLAY", display_}}; }
  // Starts `argv` on this display (in place of options.argv).
  [[nodiscard]] std::unique_ptr<Subprocess> Run(const std::vector<std::string>& argv,
                                                Subprocess::Options options = {}) const;

 private:
  XvfbSession() = default;
  std::string display_;
  std::unique_ptr<Subprocess> server_;
  std::unique_ptr<Subprocess> wm_;
};

// Whether the programs the X tests need are installed.
[[nodiscard]] bool XvfbAvailable();

}  // namespace testsupport
