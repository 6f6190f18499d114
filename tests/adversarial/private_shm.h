#pragma once
// A private /dev/shm for attacks on the shared-memory names: a mount namespace of its
// own (unshare -m) with a tmpfs of its own on /dev/shm, held open by a sleeping process.
// The test reaches the tmpfs through /proc/<holder>/root and starts the executable inside
// the namespace with nsenter, optionally as another user (setpriv), so the real names
// "/pelko_frame", "/pelko_sem_*" are safe to use while other suites run. Needs root.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pelko_fixture.h"

namespace adversarial {

class PrivateShm {
 public:
  // A tmpfs of `size` (mount's syntax: "64m") whose root belongs to `owner`, mode 1777
  // as /dev/shm is.
  explicit PrivateShm(const std::string& size, uid_t owner = 0) {
    holder_ = Subprocess::Start(
        {.argv = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                  "mount -t tmpfs -o size=" + size + ",mode=1777,uid=" + std::to_string(owner) +
                      " pelko-shm /dev/shm && echo ready && exec sleep 600"}});
    ready_ = holder_->WaitForStdout("ready", kWait);
  }
  ~PrivateShm() { holder_->Stop(); }

  // Whether it could be made here (root, unshare and mount allowed).
  [[nodiscard]] bool Ready() const { return ready_; }
  std::string Why() const { return holder_->Stderr(); }
  // The tmpfs as this process sees it.
  [[nodiscard]] fs::path Dir() const {
    return fs::path("/proc") / std::to_string(holder_->Pid()) / "root/dev/shm";
  }
  // `argv` run inside the namespace, as `uid` unless it is 0.
  [[nodiscard]] std::vector<std::string> Inside(std::vector<std::string> argv,
                                                uid_t uid = 0) const {
    std::vector<std::string> out = {
        "nsenter", "--mount=/proc/" + std::to_string(holder_->Pid()) + "/ns/mnt", "--"};
    if (uid != 0) {
      const std::string id = std::to_string(uid);
      out.insert(out.end(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
    }
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  // The names in the tmpfs now.
  [[nodiscard]] std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Dir())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::unique_ptr<Subprocess> holder_;
  bool ready_ = false;
};

// The executable in a PrivateShm with shared memory on, as `uid`, on the headless
// desktop (or on `display`), in a folder of its own that `uid` owns.
class ShmPelko {
 public:
  ShmPelko(const PrivateShm& shm, uid_t uid, std::string display = "")
      : dir_(fs::temp_directory_path() /
             ("pelko-adversarial-shm-" + std::to_string(getpid()) + "-" + std::to_string(port))) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "vlm-config.json") << R"({"providers":[]})";
    for (const fs::path& p : {dir_, dir_ / "vlm-config.json"})
      EXPECT_EQ(chown(p.c_str(), uid, uid), 0);
    std::map<std::string, std::string> env = HeadlessEnv(dir_);
    if (!display.empty()) {
      env["PELKO_DESKTOP"] = "x11";
      env["DISPLAY"] = display;
    }
    p_ = Subprocess::Start(
        {.argv = shm.Inside({PELKO_BINARY, "-port=" + std::to_string(port), "-open-browser=false",
                             "-vlm-config=" + (dir_ / "vlm-config.json").string()},
                            uid),
         .env = env,
         .cwd = dir_.string()});
    EXPECT_TRUE(p_->WaitForStdout("Press Ctrl+C to stop.", kWait)) << p_->Stderr();
    EXPECT_EQ(testsupport::HttpGetOnceUp(port, "/api/status", kWait).status, 200);
  }
  ~ShmPelko() {
    p_->Stop();
    fs::remove_all(dir_);
  }

  // Asks it to stop; how it ended.
  std::optional<testsupport::ExitStatus> Stop() {
    p_->Signal(SIGINT);
    return p_->Wait(kWait);
  }
  Subprocess& Process() { return *p_; }

  const int port = testsupport::FreePort();

 private:
  fs::path dir_;
  std::unique_ptr<Subprocess> p_;
};

inline bool EndedWith(const std::optional<testsupport::ExitStatus>& s, int code) {
  return s && !s->signaled && s->code == code;
}

inline std::string Describe(const std::optional<testsupport::ExitStatus>& s) {
  if (!s) return "still running";
  return s->signaled ? "signal " + std::to_string(s->signal) : "status " + std::to_string(s->code);
}

}  // namespace adversarial
