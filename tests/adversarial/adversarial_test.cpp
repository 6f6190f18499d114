// The real executable under attack: oversized fields, deep and wide JSON, an upstream
// that echoes the key, a trickle of bytes, a storm of provider changes, text that types
// differently from how it reads, and names that would forge a log line. After each
// attack the server still serves, and it ends cleanly when asked.

#include "pelko_fixture.h"

namespace {

// The fixture's namespace brings the names these attacks use.
using namespace adversarial;

TEST(AdversarialTest, FieldsTooLargeToStoreAreRefusedAndTheServerServesOn) {
  Pelko pelko;
  const std::string cases[] = {
      "GET /api/status HTTP/1.1\r\nHost: localhost\r\nX-A: " + std::string(65534, 'a') + "\r\n\r\n",
      "POST /api/action HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
      "1\r\nx\r\n0\r\nX-T: " +
          std::string(2 << 20, 'a') + "\r\n\r\n",
  };
  for (const auto& request : cases) {
    SCOPED_TRACE(request.substr(0, 40));
    RawConn conn(pelko.port);
    (void)conn.Send(request);  // the server may close before it has read everything
    EXPECT_TRUE(conn.ReadToEOF());
    EXPECT_THAT(conn.buffer(), testing::MatchesRegex("HTTP/1.1 4(31|00) [^\r]*\r\n(.|\r|\n)*"));
    EXPECT_TRUE(pelko.Serves());
  }
}

// Nesting far beyond any real request once overflowed the stack; each decoder must stop at
// its depth bound and say so.
TEST(AdversarialTest, DeepNestingIsRefusedWith400) {
  FakeModelService upstream = Upstream();
  Pelko pelko({Provider("up", "openai", upstream.URL() + "/v1")});
  const std::string deep = std::string(70000, '[') + std::string(70000, ']');
  struct Case {
    std::string path, body, error;
  };
  for (const Case& c : {
           Case{"/v1/chat/completions",
                R"({"model":"m","messages":[{"role":"user","content":)" + deep + "}]}",
                "invalid request JSON: exceeded max depth of 256"},
           Case{"/api/config/providers", R"({"name":)" + deep + "}",
                "invalid JSON: exceeded max depth of 256"},
       }) {
    SCOPED_TRACE(c.path);
    auto reply = HttpRequest("POST", pelko.port, c.path, c.body);
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_THAT(reply.body, HasSubstr(c.error));
  }
  EXPECT_TRUE(pelko.Serves());
  EXPECT_EQ(pelko.SavedProviders(), std::vector<std::string>{"up"});
}

// An object of half a million members: read in linear time it answers within a second or
// two; read in quadratic time it would take many minutes, and the test's timeout ends it.
TEST(AdversarialTest, AWideObjectIsDecodedInLinearTime) {
  FakeModelService upstream = Upstream();
  Pelko pelko({Provider("up", "openai", upstream.URL() + "/v1")});
  std::string members;
  for (int i = 0; i < 500'000; ++i) members += "\"k" + std::to_string(i) + "\":0,";
  struct Case {
    std::string path, body;
    long status;
  };
  for (const Case& c : {
           Case{"/v1/chat/completions",
                "{" + members + R"("model":"m","messages":[{"role":"user","content":"hi"}]})", 200},
           Case{"/api/config/providers",
                "{" + members + R"("name":"wide","type":"openai","endpoint":")" + upstream.URL() +
                    R"("})",
                201},
       }) {
    SCOPED_TRACE(c.path);
    auto reply = HttpRequest("POST", pelko.port, c.path, c.body, 100s);
    EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 200);
  }
  EXPECT_EQ(pelko.SavedProviders(), (std::vector<std::string>{"up", "wide"}));
}

// An upstream that sends the whole request back in its error, so wherever a provider puts
// its key (a header, the query) it is in the upstream's answer.
TEST(AdversarialTest, AnEchoedKeyAppearsNeitherInTheReplyNorInTheLog) {
  FakeModelService upstream([](Exchange& ex) {
    if (ex.request.Path().ends_with("/models")) return ex.Reply(200, R"({"data":[]})");
    std::string echo = ex.request.target + "\n";
    for (const auto& [name, value] : ex.request.headers) echo += name + ": " + value + "\n";
    ex.Reply(401, nlohmann::json{{"error", {{"message", echo}}}}.dump());
  });
  Pelko pelko({Provider("openai", "openai", upstream.URL() + "/v1"),
               Provider("gemini", "gemini", upstream.URL(), false)});
  for (const std::string provider : {"openai", "gemini"}) {
    ASSERT_EQ(HttpRequest("PATCH", pelko.port, "/api/config/providers/" + provider).status, 200);
    for (const std::string stream : {"false", "true"}) {
      SCOPED_TRACE(provider + " stream=" + stream);
      auto reply = HttpRequest("POST", pelko.port, "/v1/chat/completions",
                               R"({"model":"m","stream":)" + stream +
                                   R"(,"messages":[{"role":"user","content":"hi"}]})");
      // A stream whose upstream failed before its first chunk is a 502 like a whole answer.
      EXPECT_EQ(reply.status, 502);
      EXPECT_THAT(reply.body, Not(HasSubstr(kKey)));
    }
  }
  bool keySent = false;
  for (const auto& r : upstream.Requests())
    keySent |= (r.target + r.Header("Authorization").value_or("")).find(kKey) != std::string::npos;
  EXPECT_TRUE(keySent);  // so the upstream did echo it
  const std::string log = pelko.Stop();
  EXPECT_THAT(log, HasSubstr("[VLM] Error from provider"));
  EXPECT_THAT(log, HasSubstr("[VLM] Stream error from provider"));
  EXPECT_THAT(log, Not(HasSubstr(kKey)));
}

// One byte every two seconds: each read alone is quick, but the request head has a whole
// deadline, after which the connection is closed; other clients are served meanwhile.
TEST(AdversarialTest, ATrickleOfBytesIsCutOffWhileOthersAreServed) {
  Pelko pelko;
  RawConn drip(pelko.port);
  ASSERT_TRUE(drip.Send("GET /api/status HTTP/1.1\r\nHost: localhost\r\n"));
  const auto until = std::chrono::steady_clock::now() + 40s;
  while (!drip.eof() && std::chrono::steady_clock::now() < until) {
    EXPECT_TRUE(pelko.Serves());
    if (!drip.Send("X")) break;
    (void)drip.ReadToEOF(2s);
  }
  EXPECT_TRUE(drip.eof() || !drip.Send("X"));
  EXPECT_THAT(drip.buffer(), Not(HasSubstr("200 OK")));
  EXPECT_TRUE(pelko.Serves());
}

// Every change refreshes the health of every provider; against a service that never
// answers, the probes of one round must not pile up behind those of the next.
TEST(AdversarialTest, ProviderChangesAgainstASilentUpstreamKeepTheThreadCountBounded) {
  FakeModelService upstream = Upstream();
  FakeModelService silent([](Exchange& ex) { (void)ex.Stall(); });
  Pelko pelko({Provider("up", "openai", upstream.URL() + "/v1")});
  const int before = pelko.Threads();
  ASSERT_GT(before, 0);
  ASSERT_EQ(HttpRequest("POST", pelko.port, "/api/config/providers",
                        Provider("silent", "openai", silent.URL(), false).dump())
                .status,
            201);
  int most = 0;
  for (int i = 0; i < 100; ++i) {
    auto reply = HttpRequest(
        "PUT", pelko.port, "/api/config/providers/silent",
        Provider("silent", "openai", silent.URL() + "/v" + std::to_string(i), false).dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    most = std::max(most, pelko.Threads());
  }
  // A round probes each of the two providers on a thread of its own, beside the refresher.
  EXPECT_LE(most, before + 8) << "threads before: " << before;
  EXPECT_TRUE(pelko.Serves());
}

// What the guardrails judge is what gets typed: a backspace takes back the character before
// it, and characters that are never typed vanish; right-hand modifiers are modifiers.
TEST(AdversarialTest, TheGuardrailsJudgeTheTextAsTypedAndBothHandsModifiers) {
  Pelko pelko;
  struct Case {
    std::string name, body;
  };
  for (const Case& c : {
           Case{"backspace", R"({"action":"type","params":{"text":"sudx\bo id\n"}})"},
           Case{"NUL", R"({"action":"type","params":{"text":"s\u0000udo id\n"}})"},
           Case{"escape", R"({"action":"type","params":{"text":"su\u001bdo id\n"}})"},
           Case{"rm", R"({"action":"type","params":{"text":"rmx\b -rf ./build\n"}})"},
           Case{"right Command+Q", R"({"action":"hotkey","params":{"keys":[54,12]}})"},
           Case{"Command+right Shift+Delete",
                R"({"action":"hotkey","params":{"keys":[55,60,51]}})"},
       }) {
    SCOPED_TRACE(c.name);
    auto reply = HttpRequest("POST", pelko.port, "/api/action", c.body);
    EXPECT_EQ(reply.status, 403) << reply.body;
  }
  EXPECT_THAT(pelko.Stop(), HasSubstr("[Guardrails] BLOCKED"));
}

// A name from outside holding a line feed is logged quoted, never as a line of its own.
TEST(AdversarialTest, ANameWithALineFeedForgesNoLogLine) {
  FakeModelService upstream = Upstream();
  Pelko pelko;
  const std::string forged = "x\n1999/01/01 00:00:00 [Forged] line";
  struct Case {
    std::string path, body;
  };
  for (const Case& c : {
           Case{
               "/api/action",
               nlohmann::json{{"action", "type"}, {"params", {{"text", "sudo " + forged}}}}.dump()},
           Case{"/api/action", nlohmann::json{{"action", forged}}.dump()},
           Case{"/api/config/providers", Provider(forged, "openai", upstream.URL()).dump()},
       }) {
    SCOPED_TRACE(c.body);
    EXPECT_NE(HttpRequest("POST", pelko.port, c.path, c.body).status, 0);
  }
  const std::string log = pelko.Stop();
  EXPECT_THAT(log, HasSubstr("[Forged] line"));  // logged, quoted
  for (const std::string& line : Lines(log)) EXPECT_THAT(line, Not(StartsWith("1999/01/01")));
}

}  // namespace
