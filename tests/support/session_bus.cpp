/*
 * Brings up a throwaway D-Bus session bus for tests. A shell runs under dbus-run-session in a
 * fresh private runtime directory, and its first output line gives the shell's pid and the bus
 * address. The destructor tears both down. Enter and Run hand the two bus variables to this
 * process or to new children.
 */
#include "session_bus.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

namespace testsupport {

using namespace std::chrono_literals;

std::unique_ptr<SessionBus> SessionBus::Start() {
  std::unique_ptr<SessionBus> bus(new SessionBus());
  char dir[] = "/tmp/pelko-xdg-XXXXXX";
  if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp");
  // mkdtemp replaces the XXXXXX in place; chmod then sets 0700 explicitly.
  chmod(dir, 0700);
  bus->runtime_dir_ = dir;
  // The child prints its pid and the bus address, then keeps the bus alive until killed.
  bus->runner_ = Subprocess::Start(
      {.argv = UnderDbusRunSession(
           {"/bin/sh", "-c", "echo \"$$ $DBUS_SESSION_BUS_ADDRESS\"; exec sleep 2147483647"}),
       .env = {{"XDG_RUNTIME_DIR", dir}},
       .quietStderr = true});
  auto line = bus->runner_->ReadLine(10s);
  // A line without a space carries no address, so that counts as no bus as well.
  if (!line || line->find(' ') == std::string::npos) throw std::runtime_error("no session bus");
  // $$ is the shell's pid, and because the shell execs sleep, that same pid keeps the bus alive;
  // it is the one the destructor signals.
  bus->child_ = std::stoi(line->substr(0, line->find(' ')));
  bus->address_ = line->substr(line->find(' ') + 1);
  return bus;
}

SessionBus::~SessionBus() {
  // Ending the child ends dbus-run-session, which ends its bus.
  if (child_ > 0) kill(child_, SIGTERM);
  // dbus-run-session gets five seconds to exit after its child; otherwise Stop escalates with
  // SIGTERM, then SIGKILL.
  if (runner_ && !runner_->Wait(5000ms)) runner_->Stop();
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(runtime_dir_, ec);
}

void SessionBus::Enter() const {
  for (const auto& [k, v] : Env()) setenv(k.c_str(), v.c_str(), 1);
}

std::unique_ptr<Subprocess> SessionBus::Run(const std::vector<std::string>& argv,
                                            Subprocess::Options options) const {
  options.argv = argv;
  // emplace does not overwrite, so a variable the caller already put in options.env wins over the
  // bus's value.
  for (const auto& [k, v] : Env()) options.env.emplace(k, v);
  return Subprocess::Start(std::move(options));
}

std::vector<std::string> UnderDbusRunSession(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"dbus-run-session", "--"});
  return argv;
}

}  // namespace testsupport
