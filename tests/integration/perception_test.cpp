// The frame pipeline and the screen monitor in the real executable: built at start-up
// over the headless desktop, read through their routes, stopped in the shutdown sequence.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "local_http.h"
#include "subprocess.h"
#include "support/fake_model_service.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Subprocess;
namespace fs = std::filesystem;

// Longer than entry_test's wait: the monitor and the pipeline need several cycles before their
// routes show results.
constexpr auto kWait = 20s;

// GET `path` as JSON until `ok` holds for it, for up to kWait.
template <typename Pred>
nlohmann::json awaitJSON(int port, const std::string& path, Pred ok) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  nlohmann::json j;
  while (std::chrono::steady_clock::now() < until) {
    testsupport::HttpReply r = testsupport::HttpGet(port, path);
    if (r.status == 200) {
      j = nlohmann::json::parse(r.body, nullptr, false);
      if (ok(j)) return j;
    }
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << path << " never as expected; last: " << j.dump();
  return j;
}

struct Server {
  // `port` is declared before `dir` and `p`, so it already holds its free port when the body uses
  // it in the directory name and the argv.
  explicit Server(std::map<std::string, std::string> env) : dir(fs::temp_directory_path()) {
    dir /= "pelko-perception-" + std::to_string(getpid()) + "-" + std::to_string(port);
    // The process runs in this empty directory, so no config file from the working directory
    // reaches it. The two headless variables override any the caller passed.
    fs::create_directories(dir);  // no vlm-config.json here
    env["PELKO_DESKTOP"] = "headless";
    env["PELKO_HEADLESS"] = "{}";
    p = Subprocess::Start({.argv = {PELKO_BINARY, "-port=" + std::to_string(port),
                                    "-open-browser=false", "-shm=false"},
                           .env = std::move(env),
                           .cwd = dir.string()});
  }
  ~Server() { fs::remove_all(dir); }

  int port = testsupport::FreePort();
  fs::path dir;
  std::unique_ptr<Subprocess> p;
};

TEST(PerceptionTest, PipelineAndMonitorRunUntilShutdown) {
  // The models listing gets an empty list, and every other request gets a chat reply carrying the
  // summary the test waits for.
  testsupport::FakeModelService model([](testsupport::Exchange& ex) {
    if (ex.request.Path().ends_with("/models")) return ex.Reply(200, R"({"data":[]})");
    ex.Reply(200, testsupport::OpenAIChatBody("A desktop with a clock."));
  });
  Server run({{"VLM_API_BASE", model.URL() + "/v1"},
              {"VLM_MODEL", "watcher"},
              {"VLM_MONITOR_INTERVAL_SEC", "1"}});
  ASSERT_TRUE(run.p->WaitForStdout("Press Ctrl+C to stop.", kWait)) << run.p->Stderr();
  const std::string out = run.p->Stdout();
  // The two lines must be adjacent and must come before the API server's announcement.
  const size_t line = out.find(
      "Action guardrails initialized\nFrame pipeline initialized "
      "(keyframe + PII)\n");
  EXPECT_NE(line, std::string::npos) << out;
  EXPECT_LT(line, out.find("API server started on port"));
  // Standard error is read apart from standard output: its line may come a moment later.
  EXPECT_TRUE(run.p->WaitForStderr("[Monitor] VLM screen monitor initialized (interval=1s)", kWait))
      << run.p->Stderr();

  // The first checks may come before the first frame.
  auto observations = awaitJSON(run.port, "/api/monitor/observations", [](const nlohmann::json& j) {
    // Only the newest observation must carry the model's summary, since earlier ones may have no
    // frame to describe.
    return !j.empty() && j.back()["summary"] == "A desktop with a clock.";
  });
  EXPECT_FALSE(observations.back().contains("error")) << observations.dump();
  bool promptSent = false;
  for (const auto& r : model.Requests())
    promptSent |= r.body.find("desktop monitoring assistant") != std::string::npos;
  EXPECT_TRUE(promptSent);

  auto stats = awaitJSON(run.port, "/api/pipeline/stats", [](const nlohmann::json& j) {
    return j["frames_processed"].get<int64_t>() >= 2;
  });
  EXPECT_EQ(stats["running"], true);
  // The first keyframe must be frame 1, kept for the "initial" reason.
  auto keyframes = awaitJSON(run.port, "/api/pipeline/keyframes?n=1000",
                             [](const nlohmann::json& j) { return j["count"] >= 1; });
  EXPECT_EQ(keyframes["keyframes"][0]["frame_no"], 1);
  EXPECT_EQ(keyframes["keyframes"][0]["trigger_reason"], "initial");

  // The predicate accepts anything, so this returns the first 200 reply.
  auto health = awaitJSON(run.port, "/api/health", [](const nlohmann::json&) { return true; });
  EXPECT_EQ(health["vlm_ready"], true);
  EXPECT_EQ(health["vlm_provider"], "default");
  EXPECT_EQ(health["pipeline_stats"]["running"], true);

  run.p->Signal(SIGINT);
  auto status = run.p->Wait(kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  const std::string err = run.p->Stderr();
  const size_t monitorStopped = err.find("[Monitor] Stopped");
  const size_t pipelineStopped = err.find("[Pipeline] Stopped. Processed=");
  ASSERT_NE(monitorStopped, std::string::npos) << err;
  ASSERT_NE(pipelineStopped, std::string::npos) << err;
  // The monitor must report stopping before the pipeline does.
  EXPECT_LT(monitorStopped, pipelineStopped);
}

TEST(PerceptionTest, WithoutAProviderThereIsNoMonitor) {
  // With all three provider variables empty, the monitor is never built, while the pipeline is
  // still built and served.
  Server run({{"VLM_API_BASE", ""}, {"GEMINI_API_KEY", ""}, {"OLLAMA_ENDPOINT", ""}});
  ASSERT_TRUE(run.p->WaitForStdout("Press Ctrl+C to stop.", kWait)) << run.p->Stderr();
  auto health = awaitJSON(run.port, "/api/health", [](const nlohmann::json&) { return true; });
  EXPECT_EQ(health["vlm_ready"], false);
  EXPECT_EQ(health["vlm_provider"], "");
  EXPECT_EQ(testsupport::HttpGet(run.port, "/api/monitor").status, 404);
  EXPECT_EQ(testsupport::HttpGet(run.port, "/api/pipeline/stats").status, 200);
  run.p->Signal(SIGINT);
  auto status = run.p->Wait(kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(run.p->Stderr().find("[Monitor]"), std::string::npos);
}

}  // namespace
