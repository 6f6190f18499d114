#pragma once
// testsupport::SessionBus: a private D-Bus session bus, made by dbus-run-session, with its own
// XDG_RUNTIME_DIR (mode 0700, removed afterwards). Processes started through Run, and
// this process after Enter, use it; AT-SPI finds its accessibility bus through it.
// Stopped by process id when the object goes.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "subprocess.h"

namespace testsupport {

class SessionBus {
 public:
  // Throws when no bus comes up.
  [[nodiscard]] static std::unique_ptr<SessionBus> Start();
  ~SessionBus();

  const std::string& Address() const { return address_; }
  const std::string& RuntimeDir() const { return runtime_dir_; }
  std::map<std::string, std::string> Env() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", address_}, {"XDG_RUNTIME_DIR", runtime_dir_}};
  }
  // Sets this process's environment to use the bus.
  void Enter() const;
  [[nodiscard]] std::unique_ptr<Subprocess> Run(const std::vector<std::string>& argv,
                                                Subprocess::Options options = {}) const;

 private:
  SessionBus() = default;
  std::string runtime_dir_;
  std::string address_;
  std::unique_ptr<Subprocess> runner_;  // dbus-run-session
  pid_t child_ = 0;                     // the process it keeps the bus for
};

// `argv` wrapped so that it runs on a bus of its own: dbus-run-session -- argv...
[[nodiscard]] std::vector<std::string> UnderDbusRunSession(std::vector<std::string> argv);

}  // namespace testsupport
