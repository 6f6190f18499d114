// Attacks on the guardrails' chords, on the X server going away under the executable, and
// on its log through every place that logs text from outside.

#include <signal.h>

#include "pelko_fixture.h"
#include "private_shm.h"
#include "xvfb_session.h"

namespace adversarial {
namespace {

// Keys held around a blocked combination still make it: the chord is refused as the
// combination itself is.
TEST(ChordsAdversarialTest, ABlockedCombinationAmongOtherKeysIsBlocked) {
  Pelko pelko;
  const std::string quit = "Blocked dangerous hotkey: Cmd+Q (Quit application)";
  const std::string trash = "Blocked dangerous hotkey: Cmd+Shift+Delete (Empty Trash)";
  struct Case {
    std::string keys, reason;
  };
  for (const Case& c : {Case{"[55,12,0]", quit}, Case{"[55,55,12]", quit}, Case{"[0,55,12]", quit},
                        Case{"[55,56,12]", quit}, Case{"[9,54,8,12]", quit},
                        Case{"[55,56,51,0]", trash}, Case{"[0,51,60,55,1]", trash}}) {
    SCOPED_TRACE(c.keys);
    auto reply = HttpRequest("POST", pelko.port, "/api/action",
                             R"({"action":"hotkey","params":{"keys":)" + c.keys + "}}");
    EXPECT_EQ(reply.status, 403) << reply.body;
    EXPECT_THAT(reply.body, HasSubstr(c.reason));
  }
  EXPECT_THAT(pelko.Stop(), HasSubstr("[Guardrails] BLOCKED hotkey from rest-api: " + quit));
}

// The X server ends under a running server: one log line says so, the shutdown runs in
// order (the shared-memory names go) and the process ends with status 1.
TEST(DisplayAdversarialTest, ALostXServerEndsTheProcessInOrder) {
  if (!testsupport::XvfbAvailable()) GTEST_SKIP() << "Xvfb is not installed";
  auto x = testsupport::XvfbSession::Start({.window_manager = false});
  PrivateShm shm("64m");
  ASSERT_TRUE(shm.Ready()) << shm.Why();
  ShmPelko pelko(shm, 0, x->Display());
  ASSERT_TRUE(pelko.Process().WaitForStdout("Shared memory IPC enabled", kWait));
  ASSERT_THAT(shm.Names(), testing::Contains("pelko_frame"));

  ASSERT_EQ(kill(x->ServerPid(), SIGKILL), 0);
  const auto end = pelko.Process().Wait(kWait);
  const std::string log = pelko.Process().Stderr();
  EXPECT_TRUE(EndedWith(end, 1)) << Describe(end) << "\n" << log;
  int lost = 0;
  for (const std::string& line : Lines(log))
    if (line.find("[Desktop] Lost the connection to X display " + x->Display()) !=
        std::string::npos)
      ++lost;
  EXPECT_EQ(lost, 1) << log;
  EXPECT_THAT(log, Not(HasSubstr("XIO")));
  EXPECT_THAT(pelko.Process().Stdout(), HasSubstr("\nShutting down...\n"));
  EXPECT_THAT(pelko.Process().Stdout(), HasSubstr("Bye!"));
  EXPECT_THAT(shm.Names(), testing::IsEmpty());
}

// Text from outside with line ends and other control characters, through every place that
// logs it: each log call stays one line, so no forged line begins with a date of its own.
constexpr std::string_view kForged = "\n1999/01/01 00:00:00 [Forged] ";

std::string Forged(const std::string& where) { return where + std::string(kForged) + where; }

void ExpectNoForgedLine(const std::string& log, const std::vector<std::string>& wheres) {
  for (const std::string& line : Lines(log)) EXPECT_THAT(line, Not(StartsWith("1999/01/01")));
  for (const std::string& where : wheres)  // logged all the same, escaped
    EXPECT_THAT(log, HasSubstr("[Forged] " + where)) << log;
}

// A model service whose every answer is an error carrying text of its choice.
FakeModelService FailingUpstream() {
  const std::string body =
      nlohmann::json{{"error", {{"message", Forged("upstream") + "\r"}}}}.dump();
  return FakeModelService([body](Exchange& ex) { ex.Reply(500, body); });
}

TEST(LogAdversarialTest, OutsideTextForgesNoLineInServerMode) {
  FakeModelService upstream = FailingUpstream();
  const fs::path dir =
      fs::temp_directory_path() / ("pelko-adversarial-log-" + std::to_string(getpid()));
  fs::create_directories(dir);
  nlohmann::json config = {{"providers", {Provider("p", "openai", upstream.URL())}}};
  std::ofstream(dir / "vlm-config.json") << config.dump();
  const nlohmann::json headless = {{"windows",
                                    {{{"id", 7},
                                      {"title", "Pelko" + Forged("title") + "\x1b[2J\x7f"},
                                      {"app", "a"},
                                      {"bundle_id", "b"},
                                      {"pid", 42},
                                      {"x", 10},
                                      {"y", 20},
                                      {"width", 300},
                                      {"height", 200}}}}};
  const int port = testsupport::FreePort();
  auto p = Subprocess::Start(
      {.argv = {PELKO_BINARY, "-port=" + std::to_string(port), "-open-browser=false", "-shm=false",
                "-vlm-config=" + (dir / "vlm-config.json").string()},
       .env = HeadlessEnv(dir, headless.dump()),
       .cwd = dir.string()});
  ASSERT_TRUE(p->WaitForStdout("Press Ctrl+C to stop.", kWait)) << p->Stderr();
  ASSERT_EQ(testsupport::HttpGetOnceUp(port, "/api/status", kWait).status, 200);

  EXPECT_EQ(HttpRequest("POST", port, "/api/windows/exclude/app",
                        nlohmann::json{{"bundle_id", Forged("bundle") + "\x1b[2J"}}.dump())
                .status,
            200);
  const auto analyzed =
      HttpRequest("POST", port, "/api/analyze",
                  R"({"images_b64":["AAAA"],"timestamps":[1],"query":"what happened"})");
  EXPECT_EQ(analyzed.status, 200) << analyzed.body;
  p->Signal(SIGINT);
  const auto end = p->Wait(kWait);
  EXPECT_TRUE(EndedWith(end, 0)) << Describe(end);
  ExpectNoForgedLine(p->Stderr(), {"title", "bundle", "upstream"});
  EXPECT_THAT(p->Stderr(), HasSubstr("[TemporalAnalyzer] VLM call failed: "));
  fs::remove_all(dir);
}

TEST(LogAdversarialTest, OutsideTextForgesNoLineInMCPMode) {
  FakeModelService upstream = FailingUpstream();
  const fs::path dir =
      fs::temp_directory_path() / ("pelko-adversarial-mcp-" + std::to_string(getpid()));
  fs::create_directories(dir);
  nlohmann::json config = {{"providers", {Provider("p", "openai", upstream.URL())}}};
  std::ofstream(dir / "vlm-config.json") << config.dump();
  const std::vector<nlohmann::json> requests = {
      {{"jsonrpc", "2.0"},
       {"id", 0},
       {"method", "initialize"},
       {"params",
        {{"protocolVersion", Forged("protocol")},
         {"clientInfo", {{"name", Forged("name")}, {"version", Forged("version") + "\r"}}}}}},
      {{"jsonrpc", "2.0"}, {"method", Forged("notification")}},
      {{"jsonrpc", "2.0"},
       {"id", 1},
       {"method", "tools/call"},
       {"params",
        {{"name", "watch_for_change"},
         {"arguments", {{"watch_for", "x"}, {"timeout_seconds", 1}, {"interval_ms", 500}}}}}},
  };
  {
    std::ofstream in(dir / "requests.jsonl");
    for (const auto& r : requests) in << r.dump() << "\n";
  }
  auto p = Subprocess::Start(
      {.argv = {"sh", "-c", "exec \"$0\" -mcp -shm=false -vlm-config=\"$1\" < \"$2\"", PELKO_BINARY,
                (dir / "vlm-config.json").string(), (dir / "requests.jsonl").string()},
       .env = HeadlessEnv(dir),
       .cwd = dir.string()});
  const auto end = p->Wait(kWait);
  EXPECT_TRUE(EndedWith(end, 0)) << Describe(end) << "\n" << p->Stderr();
  ExpectNoForgedLine(p->Stderr(), {"protocol", "name", "version", "notification", "upstream"});
  EXPECT_THAT(p->Stderr(), HasSubstr("[MCP:watch_for_change] VLM error: "));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace adversarial
