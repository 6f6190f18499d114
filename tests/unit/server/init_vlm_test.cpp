/*
 * Tests the order in which initVLM searches for a provider configuration: a named file first, then
 * vlm-config.json in the working directory, then provider environment variables. It also checks
 * that a health checker starts when a provider is found and not when none is. Each case runs in a
 * fresh temp directory named by process id, with provider variables unset. A fake model service
 * answers every request with 200 and an empty object, so probes are counted through its request
 * log.
 */
#include "server/init_vlm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "api/model_routes.h"
#include "base/log.h"
#include "http/mux.h"
#include "http/response_recorder.h"
#include "support/fake_model_service.h"
#include "unit/http/request_builder.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// Runs each case in a fresh working directory with no provider variables set.
class InitVLMTest : public ::testing::Test {
 protected:
  // Clearing these first keeps the environment the tests were started in from choosing a provider
  // in any case.
  void SetUp() override {
    for (const char* v : {"VLM_API_BASE", "VLM_API_KEY", "VLM_MODEL", "GEMINI_API_KEY",
                          "OLLAMA_MODEL", "VLM_CONFIG_PATH"})
      ::unsetenv(v);
    home_ = fs::current_path();
    // The process id in the name keeps concurrent test processes apart, and remove_all clears
    // anything left in a directory of the same name.
    dir_ = fs::temp_directory_path() / ("pelko-init-vlm-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // initVLM looks for vlm-config.json relative to the working directory, so the test moves into
    // dir_. TearDown moves back to home_ before removing it.
    fs::current_path(dir_);
  }
  void TearDown() override {
    ::unsetenv("VLM_API_BASE");
    fs::current_path(home_);
    fs::remove_all(dir_);
  }

  // The provider points at the fake service's /v1 with an empty key and is marked active, so it
  // becomes the active provider and its probe reaches svc_.
  void WriteConfig(const fs::path& path, const std::string& name) {
    std::ofstream(path) << R"({"providers":[{"name":")" << name
                        << R"(","type":"openai","endpoint":")" << svc_.URL()
                        << R"(/v1","api_key":"","model":"m","active":true}]})";
  }

  // The router's health route, as a client reads it.
  nlohmann::json Health(vlm::Router& router) {
    // The request goes through the real model routes, so the test sees the JSON a client would
    // receive.
    http::ServeMux mux;
    api::registerModelRoutes(mux, router);
    http::ResponseRecorder rec;
    mux.ServeHTTP(http::testing::MakeRequest("GET", "/api/vlm/health"), rec);
    return nlohmann::json::parse(rec.body);
  }

  fs::path home_, dir_;
  testsupport::FakeModelService svc_{testsupport::ReplyWith(200, "{}")};
};

TEST_F(InitVLMTest, ANamedFileComesFirstAndItsProvidersAreProbedBeforeStartUpGoesOn) {
  WriteConfig(dir_ / "named.json", "named");
  WriteConfig(dir_ / "vlm-config.json", "persisted");
  base::LogCapture logs;
  // Both files exist, yet the named one is chosen.
  auto router = initVLM((dir_ / "named.json").string());
  ASSERT_TRUE(router->ActiveProvider());
  EXPECT_EQ(router->ActiveProvider()->Name(), "named");
  EXPECT_TRUE(logs.Contains("[VLM Health] Starting health checker (interval=30s)"));
  // Exactly one request here means the checker's first probe finished before initVLM returned, and
  // that only one provider was probed.
  EXPECT_EQ(svc_.Requests().size(), 1u);  // the first round is over already
  auto health = Health(*router);
  EXPECT_EQ(health["providers"][0]["healthy"], true);
  EXPECT_NE(health["providers"][0]["last_check"], "");
  router->Close();
  EXPECT_TRUE(logs.Contains("[VLM Health] Health checker stopped"));
}

TEST_F(InitVLMTest, AMissingNamedFileFallsBackToTheWorkingDirectory) {
  WriteConfig(dir_ / "vlm-config.json", "persisted");
  ::setenv("VLM_API_BASE", (svc_.URL() + "/env").c_str(), 1);
  base::LogCapture logs;
  // The missing named file is logged as a warning, and the search goes on to the working
  // directory's file. That file wins over VLM_API_BASE set above.
  auto router = initVLM("/nonexistent/pelko.json");
  EXPECT_TRUE(
      logs.Contains("Warning: failed to load VLM config from /nonexistent/pelko.json: reading VLM "
                    "config file: "));
  EXPECT_TRUE(logs.Contains("(falling back)"));
  EXPECT_TRUE(logs.Contains("[VLM] Loaded persisted config from vlm-config.json (1 providers)"));
  EXPECT_EQ(router->ActiveProvider()->Name(), "persisted");
  router->Close();
}

TEST_F(InitVLMTest, WithoutAFileTheEnvironmentDecides) {
  ::setenv("VLM_API_BASE", (svc_.URL() + "/env").c_str(), 1);
  base::LogCapture logs;
  // With no file, VLM_API_BASE yields a provider named "default", and its probe targets that base
  // URL plus /models.
  auto fromEnv = initVLM("");
  ASSERT_TRUE(fromEnv->ActiveProvider());
  EXPECT_EQ(fromEnv->ActiveProvider()->Name(), "default");
  EXPECT_FALSE(logs.Contains("[VLM] Loaded persisted config"));
  EXPECT_EQ(svc_.LastRequest().target, "/env/models");
  fromEnv->Close();

  ::unsetenv("VLM_API_BASE");
  logs.Clear();
  auto none = initVLM("");
  EXPECT_FALSE(none->ActiveProvider());
  EXPECT_FALSE(logs.Contains("[VLM Health] Starting health checker"));
  auto health = Health(*none);
  // nlohmann's operator[] yields null for a missing member, so this accepts a body that lacks
  // providers or holds null there.
  EXPECT_TRUE(health["providers"].is_null());  // no checker: the configuration view
  none->Close();
}

TEST_F(InitVLMTest, AFileWithoutProvidersStillEndsTheSearch) {
  // An empty provider list still counts as a loaded file: the search stops there, VLM_API_BASE is
  // ignored and nothing is probed.
  std::ofstream(dir_ / "vlm-config.json") << R"({"providers":[]})";
  ::setenv("VLM_API_BASE", (svc_.URL() + "/env").c_str(), 1);
  base::LogCapture logs;
  auto router = initVLM("");
  EXPECT_TRUE(logs.Contains("[VLM] Loaded persisted config from vlm-config.json (0 providers)"));
  EXPECT_FALSE(router->ActiveProvider());
  EXPECT_TRUE(svc_.Requests().empty());
  router->Close();
}

}  // namespace
}  // namespace server
