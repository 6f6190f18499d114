/*
 * These tests cover HealthChecker, which checks each provider in a shared VLMConfig with a GET to
 * a URL built from its type and keeps one HealthStatus per provider. A FakeModelService plays the
 * providers, and the tests read the results through Statuses(), the service's recorded requests
 * and captured log lines. Start probes every provider before it returns and then starts a periodic
 * loop. Refresh brings the statuses in line with the configuration and probes in the background.
 * Stop ends the loop. HealthCheckerOptions let the tests set a probe timeout, a proxy environment
 * and a thread starter.
 */
#include "vlm/health_checker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "support/fake_model_service.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::Exchange;
using testsupport::FakeModelService;

// Builds an inactive provider whose model is "m"; the exact JSON expected in
// StartProbesEveryProviderOnceBeforeReturning depends on both values.
ProviderConfig Entry(std::string name, std::string type, std::string endpoint,
                     std::string key = {}) {
  return ProviderConfig{.Name = std::move(name),
                        .Type = std::move(type),
                        .Endpoint = std::move(endpoint),
                        .APIKey = std::move(key),
                        .Model = "m",
                        .Active = false};
}

// A loopback port that nothing listens on.
std::string ClosedURL() {
  // Binding a service and then stopping it leaves a loopback port with no listener, so any probe
  // sent to it ends in "connection failed".
  FakeModelService gone(testsupport::ReplyWith(200, "{}"));
  std::string url = gone.URL();
  gone.Stop();
  return url;
}

// Returns a copy of the named status. On a miss it records a non-fatal failure and returns a
// default status, so the test keeps going.
HealthStatus Find(const HealthChecker& c, const std::string& name) {
  for (auto& s : c.Statuses())
    if (s.Name == name) return s;
  ADD_FAILURE() << "no status for " << name;
  return {};
}

// Waits (bounded) until `name` has a probe result.
bool WaitProbed(const HealthChecker& c, const std::string& name) {
  // 500 tries of 10ms give a bound of about five seconds. A non-empty LastCheck marks a finished
  // probe, because pending statuses have an empty last_check.
  for (int i = 0; i < 500; ++i) {
    for (auto& s : c.Statuses())
      if (s.Name == name && !s.LastCheck.empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Types match case-sensitively: "Gemini" and "OpenAI" are left at the bare endpoint. ollama drops
// only an exact trailing "/v1", so "/v1/" keeps it and gives "/v1//api/tags". openai appends
// "/models" without trimming a trailing slash.
TEST(HealthCheckerTest, ProbeURLsFollowTheTypeAsWritten) {
  struct Case {
    ProviderConfig pc;
    std::string want;
  };
  const Case cases[] = {
      {Entry("g", "gemini", "https://gl.example/v1beta", "K"),
       "https://gl.example/v1beta/models?key=K"},
      {Entry("g", "Gemini", "https://gl.example/v1beta", "K"), "https://gl.example/v1beta"},
      {Entry("o", "ollama", "http://h:11434/v1"), "http://h:11434/api/tags"},
      {Entry("o", "ollama", "http://h:11434/v1/"), "http://h:11434/v1//api/tags"},
      {Entry("o", "ollama", "http://h:11434"), "http://h:11434/api/tags"},
      {Entry("a", "openai", "http://h/v1/"), "http://h/v1//models"},
      {Entry("a", "OpenAI", "http://h/v1"), "http://h/v1"},
      {Entry("x", "other", "http://h/x"), "http://h/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildProbeURL(c.pc), c.want) << c.pc.Type;
}

TEST(HealthCheckerTest, StartProbesEveryProviderOnceBeforeReturning) {
  // The handler picks its answer by path prefix: "/locked/" gets 401, "/busy/" gets 503 as plain
  // text, and every other path gets 200.
  FakeModelService svc([](Exchange& ex) {
    if (ex.request.target.starts_with("/locked/"))
      ex.Reply(401, R"({"error":"no key"})");
    else if (ex.request.target.starts_with("/busy/"))
      ex.Reply(503, "busy", "text/plain");
    else
      ex.Reply(200, R"({"models":[]})");
  });
  auto config = std::make_shared<VLMConfig>(std::vector<ProviderConfig>{
      Entry("locked", "openai", svc.URL() + "/locked/v1", "sk-1"),
      Entry("busy", "openai", svc.URL() + "/busy/v1"),
      Entry("down", "openai", ClosedURL() + "/v1"),
      Entry("llama", "ollama", svc.URL() + "/v1"),
  });
  // Construction probes nothing. Direct() is true because the endpoints are loopback.
  HealthChecker checker(config, 30s);
  EXPECT_TRUE(checker.Direct());

  for (const auto& s : checker.Statuses()) {
    // Before any probe, each status serializes as unhealthy, with latency 0, an empty last_check
    // and the "pending first check" error, in this key order.
    EXPECT_EQ(base::json::Dump(ToJSON(s)),
              R"({"name":")" + s.Name + R"(","type":")" + s.Type +
                  R"(","model":"m","active":false,"healthy":false,"latency_ms":0,)"
                  R"("last_check":"","error":"pending first check"})");
  }
  EXPECT_TRUE(svc.Requests().empty());

  // TZ is restored as soon as Start returns. The first round is stamped inside Start, so its
  // LastCheck must carry a +05:30 offset, which shows that local time is used with a numeric
  // offset.
  base::LogCapture logs;
  ::setenv("TZ", "PKO-5:30", 1);  // local time five and a half hours east of UTC
  ::tzset();
  checker.Start();
  ::unsetenv("TZ");
  ::tzset();
  EXPECT_TRUE(logs.Contains("[VLM Health] Starting health checker (interval=30s)"));

  const HealthStatus locked = Find(checker, "locked");
  // A 401 still counts as healthy, while the 503 below does not.
  EXPECT_TRUE(locked.Healthy);
  EXPECT_EQ(locked.Error, "");
  // An empty error is left out of the JSON altogether.
  EXPECT_THAT(base::json::Dump(ToJSON(locked)), Not(HasSubstr("\"error\"")));
  EXPECT_TRUE(
      std::regex_match(locked.LastCheck, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+05:30)")))
      << locked.LastCheck;
  EXPECT_GE(locked.LatencyMs, 0);

  const HealthStatus busy = Find(checker, "busy");
  EXPECT_FALSE(busy.Healthy);
  EXPECT_EQ(busy.Error, "server error: HTTP 503");

  const HealthStatus down = Find(checker, "down");
  EXPECT_FALSE(down.Healthy);
  EXPECT_THAT(down.Error, StartsWith("connection failed: "));
  EXPECT_FALSE(down.LastCheck.empty());
  // Unhealthy results are logged with their error and latency. The next check shows that a healthy
  // result writes no line.
  EXPECT_TRUE(logs.Contains("[VLM Health] down: unhealthy (" + down.Error +
                            ") latency=" + std::to_string(down.LatencyMs) + "ms"));
  EXPECT_FALSE(logs.Contains("[VLM Health] locked:"));

  EXPECT_TRUE(Find(checker, "llama").Healthy);
  std::map<std::string, std::optional<std::string>> seen;  // path -> Authorization
  for (const auto& r : svc.Requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.body, "");
    seen[r.target] = r.Header("Authorization");
  }
  // Three targets: the "down" probe never reaches the service, and the ollama probe lands on
  // /api/tags. Only the keyed provider sends a Bearer header.
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.at("/locked/v1/models"), "Bearer sk-1");
  EXPECT_EQ(seen.at("/busy/v1/models"), std::nullopt);
  EXPECT_EQ(seen.at("/api/tags"), std::nullopt);
  checker.Stop();
}

// A gemini key goes into the query string and also into a Bearer header. A connection error may
// name the URL path, but the key must not appear in the error or in any log line.
TEST(HealthCheckerTest, TheGeminiKeyStaysOutOfErrorsAndLogs) {
  FakeModelService svc(testsupport::ReplyWith(200, "{}"));
  const std::string key = "AIza-secret-123";
  auto config = std::make_shared<VLMConfig>(std::vector<ProviderConfig>{
      Entry("g-up", "gemini", svc.URL() + "/v1beta", key),
      Entry("g-down", "gemini", ClosedURL() + "/v1beta", key),
      Entry("g-cap", "Gemini", svc.URL() + "/bare", key),
  });
  HealthChecker checker(config, 30s);
  base::LogCapture logs;
  checker.Start();
  checker.Stop();

  std::map<std::string, std::optional<std::string>> seen;
  for (const auto& r : svc.Requests()) seen[r.target] = r.Header("Authorization");
  EXPECT_EQ(seen.at("/v1beta/models?key=" + key), "Bearer " + key);
  EXPECT_EQ(seen.at("/bare"), "Bearer " + key);  // written with a capital: the bare endpoint
  EXPECT_TRUE(Find(checker, "g-up").Healthy);

  const HealthStatus down = Find(checker, "g-down");
  EXPECT_THAT(down.Error, StartsWith("connection failed: "));
  EXPECT_THAT(down.Error, HasSubstr("/v1beta/models"));
  EXPECT_THAT(down.Error, Not(HasSubstr(key)));
  for (const auto& line : logs.Lines()) EXPECT_THAT(line, Not(HasSubstr(key)));
  EXPECT_TRUE(logs.Contains("[VLM Health] g-down: unhealthy (connection failed: "));
}

// With a 200ms probe timeout, a reply that never comes fails the probe quickly, and the recorded
// latency covers at least the timeout.
TEST(HealthCheckerTest, AStalledServiceFailsAtTheProbeDeadline) {
  FakeModelService svc([](Exchange& ex) { ex.Stall(); });
  auto config = std::make_shared<VLMConfig>(
      std::vector<ProviderConfig>{Entry("stuck", "openai", svc.URL() + "/v1")});
  HealthChecker checker(config, 30s, {.probeTimeout = 200ms});
  const auto start = std::chrono::steady_clock::now();
  checker.Start();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const HealthStatus s = Find(checker, "stuck");
  EXPECT_FALSE(s.Healthy);
  EXPECT_THAT(s.Error, StartsWith("connection failed: "));
  EXPECT_GE(s.LatencyMs, 200);
  checker.Stop();
}

// The decision is made once, from the endpoints configured at creation. A
// v4-mapped loopback address is reachable here but is not local by the rule,
// so it stands in for a remote service.
TEST(HealthCheckerTest, OneLocalEndpointSendsEveryProbeWithoutProxy) {
  FakeModelService remote(testsupport::ReplyWith(200, "{}"));
  FakeModelService proxy(testsupport::ReplyWith(200, "{}"));
  const std::string remoteURL = "http://[::ffff:7f00:1]:" + std::to_string(remote.Port()) + "/v1";
  HealthCheckerOptions viaProxy{.proxyEnvironment =
                                    base::ProxyEnvironment{.httpProxy = proxy.URL()}};

  auto remoteOnly =
      std::make_shared<VLMConfig>(std::vector<ProviderConfig>{Entry("r", "openai", remoteURL)});
  // With only the non-local endpoint, the probe goes to the proxy with an absolute target, and the
  // remote service sees nothing.
  HealthChecker proxied(remoteOnly, 30s, viaProxy);
  EXPECT_FALSE(proxied.Direct());
  proxied.Start();
  proxied.Stop();
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_THAT(proxy.LastRequest().target, HasSubstr("/v1/models"));
  EXPECT_TRUE(remote.Requests().empty());

  auto mixed = std::make_shared<VLMConfig>(std::vector<ProviderConfig>{
      Entry("r", "openai", remoteURL), Entry("l", "openai", remote.URL() + "/local")});
  // One local endpoint makes the whole checker direct, so the mapped-address probe also reaches
  // the service itself. That gives two requests there.
  HealthChecker direct(mixed, 30s, viaProxy);
  EXPECT_TRUE(direct.Direct());
  direct.Start();
  direct.Stop();
  EXPECT_EQ(proxy.Requests().size(), 1u);  // nothing more through the proxy
  EXPECT_EQ(remote.Requests().size(), 2u);
  EXPECT_TRUE(Find(direct, "r").Healthy);
}

TEST(HealthCheckerTest, RefreshFollowsTheConfigurationAndProbesInTheBackground) {
  FakeModelService svc([](Exchange& ex) { ex.Reply(503, "later", "text/plain"); });
  auto config = std::make_shared<VLMConfig>(std::vector<ProviderConfig>{
      Entry("keep", "openai", svc.URL() + "/keep"), Entry("drop", "openai", svc.URL() + "/drop")});
  HealthChecker checker(config, 30s);
  checker.Start();
  ASSERT_EQ(Find(checker, "keep").Error, "server error: HTTP 503");

  // The shared config is changed without notifying the checker; the checker only sees the change
  // when Refresh is called.
  ASSERT_TRUE(config->DeleteProvider("drop"));
  ProviderConfig added = Entry("new", "openai", svc.URL() + "/new");
  added.Active = true;
  ASSERT_TRUE(config->AddProvider(added));
  // Probes now succeed, but the keep probe is held for 300ms so that the state right after Refresh
  // can be checked before that probe finishes.
  svc.SetHandler([](Exchange& ex) {
    ex.Pause(ex.request.target.starts_with("/keep") ? 300ms : 0ms);
    ex.Reply(200, "{}");
  });
  checker.Refresh();  // returns before any probe

  // The deletion and the addition show up at once. The kept status keeps its old result until its
  // new probe ends.
  EXPECT_EQ(checker.Statuses().size(), 2u);
  const HealthStatus kept = Find(checker, "keep");
  EXPECT_EQ(kept.Error, "server error: HTTP 503");  // the last result, not "pending"
  EXPECT_FALSE(kept.Active);                        // flags follow the configuration
  EXPECT_TRUE(Find(checker, "new").Active);
  EXPECT_TRUE(WaitProbed(checker, "new"));
  EXPECT_TRUE(Find(checker, "new").Healthy);
  // Waits up to about five seconds for the delayed keep probe.
  for (int i = 0; i < 500 && !Find(checker, "keep").Healthy; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Find(checker, "keep").Healthy);
  checker.Stop();
}

TEST(HealthCheckerTest, TheLoopProbesEveryIntervalUntilStopped) {
  FakeModelService svc(testsupport::ReplyWith(200, "{}"));
  auto config = std::make_shared<VLMConfig>(
      std::vector<ProviderConfig>{Entry("a", "openai", svc.URL() + "/v1")});
  HealthChecker checker(config, 40ms);
  base::LogCapture logs;
  checker.Start();
  // Exactly one request right after Start means the loop waits a full interval before its first
  // round.
  EXPECT_EQ(svc.Requests().size(), 1u);
  for (int i = 0; i < 500 && svc.Requests().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(svc.Requests().size(), 3u);
  checker.Stop();
  EXPECT_TRUE(logs.Contains("[VLM Health] Health checker stopped"));
  const auto after = svc.Requests().size();
  // Three intervals with no new request show that the loop has ended.
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(svc.Requests().size(), after);
}

// Counts this process's threads through /proc/self/task, so this helper depends on Linux.
size_t ThreadCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

size_t CountLines(const base::LogCapture& logs, const std::string& text) {
  size_t n = 0;
  // The comparison adds 1 for each matching line and 0 otherwise.
  for (const auto& line : logs.Lines()) n += line.find(text) != std::string::npos;
  return n;
}

// Provider changes in a burst against a service that never answers: one background
// round at a time, and one more after it for the changes it missed, not one a change.
TEST(HealthCheckerTest, ABurstOfRefreshesRunsOneRoundAndOneStaleFollowUp) {
  FakeModelService svc([](Exchange& ex) { ex.Stall(); });
  auto config = std::make_shared<VLMConfig>(
      std::vector<ProviderConfig>{Entry("stuck", "openai", svc.URL() + "/v1")});
  base::LogCapture logs;
  const size_t before = ThreadCount();
  {
    HealthChecker checker(config, 30s, {.probeTimeout = 300ms});
    // Refresh works without Start and runs its round on a background thread.
    checker.Refresh();
    // Waits until the stalled probe has connected, so the 300 refreshes arrive while the first
    // round is blocked.
    for (int i = 0; i < 500 && svc.Connections() == 0; ++i) std::this_thread::sleep_for(10ms);
    for (int i = 0; i < 300; ++i) checker.Refresh();  // while the first round waits
    // The round thread, its probe and the service's side of the probe.
    EXPECT_LE(ThreadCount(), before + 4);
    const std::string probed = "[VLM Health] stuck: unhealthy (connection failed: ";
    for (int i = 0; i < 1000 && CountLines(logs, probed) < 2; ++i)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(900ms);  // room for rounds that should not come
    // Exactly two unhealthy lines: the first round and one follow-up that covers all 300
    // refreshes.
    EXPECT_EQ(CountLines(logs, probed), 2u);
  }
  EXPECT_LE(ThreadCount(), before + 2);  // the service may still hold the stalled ones
}

// Out of threads: every thread the checker wanted is an error in the log, and the
// statuses wait for a later round.
TEST(HealthCheckerTest, AThreadThatCannotStartIsLoggedNotFatal) {
  auto config = std::make_shared<VLMConfig>(
      std::vector<ProviderConfig>{Entry("a", "openai", ClosedURL() + "/v1")});
  int attempts = 0;
  // Every thread start fails and is counted, so no probe or loop ever runs.
  HealthCheckerOptions starved{
      .startThread = [&](std::function<void()>) -> base::Result<std::thread> {
        ++attempts;
        return base::Fail(base::Error("cannot start a thread: Resource temporarily unavailable"));
      }};
  base::LogCapture logs;
  HealthChecker checker(config, 30s, starved);
  checker.Start();
  checker.Refresh();
  checker.Refresh();
  checker.Stop();
  EXPECT_EQ(attempts, 4);  // the first cycle's probe, the loop, and each Refresh's round
  const std::string cause = "cannot start a thread: Resource temporarily unavailable";
  EXPECT_TRUE(logs.Contains("[VLM Health] a: probe not started: " + cause));
  EXPECT_TRUE(logs.Contains("[VLM Health] Periodic checks not started: " + cause));
  EXPECT_EQ(CountLines(logs, "[VLM Health] Refresh probes not started: " + cause), 2u);
  // With no probe run, the status stays pending, and Start, Refresh and Stop all return normally.
  EXPECT_EQ(Find(checker, "a").Error, "pending first check");
}

}  // namespace
}  // namespace vlm
