#pragma once
// The real executable as the attacks meet it: started on the headless desktop in a folder
// of its own, with helpers that every attack file shares.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "local_http.h"
#include "subprocess.h"
#include "support/fake_model_service.h"
#include "unit/http/raw_conn.h"

namespace adversarial {

using namespace std::chrono_literals;
using http::testing::RawConn;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testsupport::Exchange;
using testsupport::FakeModelService;
using testsupport::HttpRequest;
using testsupport::Subprocess;
namespace fs = std::filesystem;

constexpr auto kWait = 20s;
constexpr std::string_view kKey = "sk-adversarial-0123456789";

// Whether a process's memory figures mean what they say: ThreadSanitizer's shadow memory
// multiplies them and AddressSanitizer's quarantine keeps what was freed, so memory bounds
// are judged in the plain build only.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryMeasurable = false;
#else
inline constexpr bool kMemoryMeasurable = true;
#endif

// The environment of an executable under attack: the headless desktop (`headless` its
// description), `dir` as home, and no provider from the environment.
inline std::map<std::string, std::string> HeadlessEnv(const fs::path& dir,
                                                      std::string headless = "{}") {
  return {{"PELKO_DESKTOP", "headless"}, {"PELKO_HEADLESS", std::move(headless)},
          {"HOME", dir.string()},        {"VLM_API_BASE", ""},
          {"GEMINI_API_KEY", ""},        {"OLLAMA_ENDPOINT", ""}};
}

// The executable on the headless desktop, on a port of its own, with a folder of its own
// as home and working directory, and the provider file `providers` (a JSON list).
class Pelko {
 public:
  explicit Pelko(std::initializer_list<nlohmann::json> providers = {})
      : dir_(fs::temp_directory_path() /
             ("pelko-adversarial-" + std::to_string(getpid()) + "-" + std::to_string(port))) {
    fs::create_directories(dir_);
    nlohmann::json file;
    file["providers"] = std::vector<nlohmann::json>(providers);
    std::ofstream(dir_ / "vlm-config.json") << file.dump();
    p_ = Subprocess::Start(
        {.argv = {PELKO_BINARY, "-port=" + std::to_string(port), "-open-browser=false",
                  "-shm=false", "-vlm-config=" + (dir_ / "vlm-config.json").string()},
         .env = HeadlessEnv(dir_),
         .cwd = dir_.string()});
    // Start-up is over once the console says so; the server then answers.
    EXPECT_TRUE(p_->WaitForStdout("Press Ctrl+C to stop.", kWait)) << p_->Stderr();
    EXPECT_EQ(testsupport::HttpGetOnceUp(port, "/api/status", kWait).status, 200);
  }
  ~Pelko() {
    (void)Stop();
    fs::remove_all(dir_);
  }

  // It must still be there, and end as asked; then everything it logged is in.
  std::string Stop() {
    if (!stopped_) {
      stopped_ = true;
      p_->Signal(SIGINT);
      auto status = p_->Wait(kWait);
      EXPECT_TRUE(status && !status->signaled && status->code == 0)
          << (status && status->signaled ? "signal " + std::to_string(status->signal) : "") << "\n"
          << p_->Stderr();
    }
    return p_->Stderr();
  }
  // The names in the provider file as it is on disk now.
  [[nodiscard]] std::vector<std::string> SavedProviders() const {
    std::ifstream in(dir_ / "vlm-config.json");
    std::vector<std::string> names;
    for (const auto& p :
         nlohmann::json::parse(in, nullptr, false).value("providers", nlohmann::json::array()))
      names.push_back(p.value("name", ""));
    return names;
  }
  [[nodiscard]] bool Serves() const {
    return testsupport::HttpGet(port, "/api/status").status == 200;
  }
  // The process's thread count.
  [[nodiscard]] int Threads() const {
    std::ifstream status("/proc/" + std::to_string(p_->Pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return -1;
  }

  const int port = testsupport::FreePort();

 private:
  fs::path dir_;
  std::unique_ptr<Subprocess> p_;
  bool stopped_ = false;
};

inline nlohmann::json Provider(std::string name, std::string type, std::string endpoint,
                               bool active = true) {
  return {{"name", name},    {"type", type}, {"endpoint", endpoint},
          {"api_key", kKey}, {"model", "m"}, {"active", active}};
}

// A model service that answers its probes and every chat request.
inline FakeModelService Upstream() {
  return FakeModelService([](Exchange& ex) {
    if (ex.request.Path().ends_with("/models")) return ex.Reply(200, R"({"data":[]})");
    ex.Reply(200, testsupport::OpenAIChatBody("ok"));
  });
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace adversarial
