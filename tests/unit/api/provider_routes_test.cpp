// The provider configuration API on the router's routes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "model_routes_harness.h"

namespace vlm {
namespace {

using testing::ChatBody;
using testing::Entry;
using testing::FakeModelService;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RouterHarness;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// Parses the reply body as JSON and returns its "error" string. `at` throws if there is no "error"
// member, so calling this on a success reply fails the test with an exception rather than
// returning an empty string.
std::string Error(const http::ResponseRecorder& rec) {
  return nlohmann::json::parse(rec.body).at("error").get<std::string>();
}

// Sends one chat request through the router and returns the first choice's content. Each fake
// upstream answers with its own text, so the result names the provider that served. A non-200
// reply yields "status N" instead, so a failed expectation shows the code.
std::string Answer(RouterHarness& h) {
  auto rec = h.Serve("POST", "/v1/chat/completions", ChatBody("hi"));
  if (rec.status != 200) return "status " + std::to_string(rec.status);
  return nlohmann::json::parse(rec.body)["choices"][0]["message"]["content"];
}

std::string Create(std::string_view name, const std::string& endpoint, std::string extra = {}) {
  return R"({"name":")" + std::string(name) + R"(","type":"openai","endpoint":")" + endpoint +
         "\"" + extra + "}";
}

class ConfigRoutesTest : public ::testing::Test {
 protected:
  // The directory is unique per process and test name, so concurrent runs and separate tests never
  // share a config file. Clearing it first removes whatever a crashed earlier run left behind. The
  // directory itself is not created, so a save must make it.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("pelko-config-routes-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  // Uses the error_code overload so a removal failure cannot throw out of teardown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string File() const { return (dir_ / "vlm-config.json").string(); }
  // Yields an empty string when the file does not exist yet.
  std::string ReadFile() const {
    std::ifstream in(File());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  // Two upstreams whose distinct replies let Answer tell which provider the router used.
  FakeModelService a_{testing::OpenAIService("from a")};
  FakeModelService b_{testing::OpenAIService("from b")};
};

TEST_F(ConfigRoutesTest, ChangesAreListedSavedAndServedAtOnce) {
  RouterHarness h({}, File());
  auto list = h.Serve("GET", "/api/config/providers");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.HeaderMap().Get("Content-Type"), "application/json");
  EXPECT_EQ(list.HeaderMap().Get("Access-Control-Allow-Methods"),
            "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(list.HeaderMap().Get("Access-Control-Allow-Headers"), "Content-Type");
  // With no entries the list is still a full object, with count 0 and an empty array.
  EXPECT_EQ(list.body, "{\"count\":0,\"providers\":[]}\n");

  // The first entry becomes active even without asking, and serves the next request.
  base::LogCapture logs;
  auto created = h.Serve("POST", "/api/config/providers",
                         Create("a", a_.URL(), R"(,"api_key":"sk-secret","model":"gpt"})"));
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, "{\"name\":\"a\",\"status\":\"created\"}\n");
  // The reload line shows the router was rebuilt as part of the create, before the next request.
  EXPECT_TRUE(logs.Contains("[VLM] Providers reloaded: 1 active"));
  EXPECT_EQ(Answer(h), "from a");
  // The saved file keeps the key in full, while the listing below only reports has_key.
  EXPECT_THAT(ReadFile(), HasSubstr("\"api_key\": \"sk-secret\""));

  // Without "active" the active entry stays; with it the new one takes over.
  EXPECT_EQ(h.Serve("POST", "/api/config/providers", Create("b", b_.URL())).status, 201);
  EXPECT_EQ(Answer(h), "from a");
  EXPECT_EQ(
      h.Serve("POST", "/api/config/providers", Create("c", b_.URL(), R"(,"active":true)")).status,
      201);
  EXPECT_EQ(Answer(h), "from b");

  list = h.Serve("GET", "/api/config/providers");
  EXPECT_THAT(list.body, Not(HasSubstr("api_key")));
  EXPECT_THAT(list.body, Not(HasSubstr("sk-secret")));
  EXPECT_EQ(list.body, R"({"count":3,"providers":[)"
                       R"({"name":"a","type":"openai","endpoint":")" +
                           a_.URL() +
                           R"(","model":"gpt","active":false,"has_key":true},)"
                           R"({"name":"b","type":"openai","endpoint":")" +
                           b_.URL() +
                           R"(","model":"","active":false,"has_key":false},)"
                           R"({"name":"c","type":"openai","endpoint":")" +
                           b_.URL() +
                           R"(","model":"","active":true,"has_key":false}]})"
                           "\n");

  // A replacement is whole: without "api_key" the key is gone; the name in the body is ignored.
  auto put = h.Serve("PUT", "/api/config/providers/a",
                     R"({"name":"zzz","type":"openai","endpoint":")" + a_.URL() + R"("})");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, "{\"name\":\"a\",\"status\":\"updated\"}\n");
  // The per-name route also advertises PATCH, unlike the collection route checked earlier.
  EXPECT_EQ(put.HeaderMap().Get("Access-Control-Allow-Methods"),
            "GET, POST, PUT, DELETE, PATCH, OPTIONS");
  // Reads the store directly, bypassing the HTTP listing, to see the stored key.
  auto entries = h.config->ListProviders();
  EXPECT_EQ(entries.at(0).Name, "a");
  EXPECT_EQ(entries.at(0).APIKey, "");
  EXPECT_THAT(ReadFile(), Not(HasSubstr("sk-secret")));

  // PATCH only activates the named entry; its body is never read.
  auto patch = h.Serve("PATCH", "/api/config/providers/a", "ignored");
  EXPECT_EQ(patch.body, "{\"name\":\"a\",\"status\":\"activated\"}\n");
  EXPECT_EQ(Answer(h), "from a");

  // Deleting the active entry hands the flag to the first remaining one.
  auto del = h.Serve("DELETE", "/api/config/providers/a");
  EXPECT_EQ(del.body, "{\"name\":\"a\",\"status\":\"deleted\"}\n");
  EXPECT_EQ(h.config->ListProviders().at(0).Name, "b");
  EXPECT_TRUE(h.config->ListProviders().at(0).Active);
  EXPECT_EQ(Answer(h), "from b");
}

TEST_F(ConfigRoutesTest, BadRequestsChangeNothing) {
  RouterHarness h({Entry("a", "openai", a_.URL(), true), Entry("b", "openai", b_.URL())}, File());
  // One request with its expected status and error text. The same checks on content type and CORS
  // header apply to every case.
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;  // exact, or a prefix when it ends with ": "
  };
  const Case cases[] = {
      {"POST", "/api/config/providers", "", 400, "invalid JSON: "},
      {"POST", "/api/config/providers", "{\"name\":", 400, "invalid JSON: "},
      {"POST", "/api/config/providers", R"({"name":"n","type":1,"endpoint":"e"})", 400,
       "invalid JSON: "},
      {"POST", "/api/config/providers", R"(["a"])", 400, "invalid JSON: "},
      {"POST", "/api/config/providers", R"({"name":"n","type":"openai"})", 400,
       "name, type, and endpoint are required"},
      {"POST", "/api/config/providers", "null", 400, "name, type, and endpoint are required"},
      {"POST", "/api/config/providers", Create("a", "http://x"), 409,
       "provider \"a\" already exists"},
      {"PUT", "/api/config/providers/a", R"({"active":"yes"})", 400, "invalid JSON: "},
      {"PUT", "/api/config/providers/a",
       R"({"model":)" + std::string(100000, '[') + std::string(100000, ']') + "}", 400,
       "invalid JSON: exceeded max depth of 256"},
      {"PUT", "/api/config/providers/nobody", "{}", 404, "provider \"nobody\" not found"},
      {"PATCH", "/api/config/providers/nobody", "", 404, "provider \"nobody\" not found"},
      {"DELETE", "/api/config/providers/nobody", "", 404, "provider \"nobody\" not found"},
      {"PATCH", "/api/config/providers/A", "", 404, "provider \"A\" not found"},
      {"GET", "/api/config/providers/", "", 400, "provider name required"},
      {"DELETE", "/api/config/providers/", "", 400, "provider name required"},
      {"GET", "/api/config/providers/a", "", 405, "method not allowed"},
      {"POST", "/api/config/providers/a", Create("a", "http://x"), 405, "method not allowed"},
      {"PUT", "/api/config/providers", "{}", 405, "method not allowed"},
      {"DELETE", "/api/config/providers", "", 405, "method not allowed"},
  };
  // Snapshots the encoded store, so the end of the test can prove no failing request altered any
  // entry.
  const std::string before = VLMConfig::Encode(h.config->ListProviders());
  for (const auto& c : cases) {
    auto rec = h.Serve(c.method, c.target, c.body);
    EXPECT_EQ(rec.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(rec.HeaderMap().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(rec.HeaderMap().Has("Access-Control-Allow-Methods"));
    // Parser messages vary with the input, so for "invalid JSON: " only the prefix is compared.
    if (c.error.ends_with(": "))
      EXPECT_THAT(Error(rec), StartsWith(c.error)) << c.body;
    else
      EXPECT_EQ(Error(rec), c.error) << c.method << " " << c.target;
  }
  // The quotes of a duplicate name are escaped inside the JSON string.
  EXPECT_EQ(h.Serve("POST", "/api/config/providers", Create("a", "http://x")).body,
            "{\"error\":\"provider \\\"a\\\" already exists\"}\n");
  EXPECT_EQ(VLMConfig::Encode(h.config->ListProviders()), before);
  // The file never existing shows that no rejected request reached a save.
  EXPECT_FALSE(fs::exists(File()));  // nothing was saved
  EXPECT_EQ(Answer(h), "from a");
  // An empty name would be a 400 for other methods, but a preflight is answered before routing.
  EXPECT_EQ(h.Serve("OPTIONS", "/api/config/providers/").status, 204);  // the CORS layer's answer
}

TEST_F(ConfigRoutesTest, NamesAreTheWholeDecodedRestOfThePath) {
  RouterHarness h({Entry("team/a b", "openai", a_.URL()), Entry("b", "openai", b_.URL(), true)});
  // The encoded slash and space are decoded and kept in the name, rather than splitting the path.
  auto rec = h.Serve("PATCH", "/api/config/providers/team%2Fa%20b");
  EXPECT_EQ(rec.status, 200) << rec.body;
  EXPECT_EQ(rec.body, "{\"name\":\"team/a b\",\"status\":\"activated\"}\n");
  EXPECT_EQ(Answer(h), "from a");
}

// An entry whose type no builder knows is kept in the list, but only the others become live
// providers.
TEST_F(ConfigRoutesTest, AnEntryOfUnknownTypeIsStoredButNotBuilt) {
  RouterHarness h({Entry("a", "openai", a_.URL(), true)});
  base::LogCapture logs;
  auto rec = h.Serve("POST", "/api/config/providers",
                     R"({"name":"odd","type":"Claude","endpoint":"http://x","active":true})");
  EXPECT_EQ(rec.status, 201);
  EXPECT_TRUE(
      logs.Contains("[VLM] Warning: failed to create provider \"odd\": unknown provider "
                    "type: Claude"));
  EXPECT_EQ(nlohmann::json::parse(h.Serve("GET", "/api/config/providers").body)["count"], 2);
  auto health = nlohmann::json::parse(h.Serve("GET", "/api/vlm/health").body);
  // provider_count counts built providers (1), while the providers array lists every stored entry
  // (2).
  EXPECT_EQ(health["provider_count"], 1);
  EXPECT_EQ(health["providers"].size(), 2u);
  // The unknown entry asked to be active, yet requests go to "a", the only built provider.
  EXPECT_EQ(Answer(h), "from a");  // the only built provider, chosen in place of the active one
}

TEST_F(ConfigRoutesTest, AFailedSaveIsReportedAndNotRebuilt) {
  // The file's directory cannot be made: a regular file stands where it should be.
  fs::create_directories(dir_);
  // A regular file named "blocker" occupies the path where the config directory must be created,
  // so every save fails.
  std::ofstream(dir_ / "blocker") << "x";
  const std::string path = (dir_ / "blocker" / "vlm-config.json").string();
  RouterHarness h({Entry("a", "openai", a_.URL(), true)}, path);
  base::LogCapture logs;

  auto rec = h.Serve("POST", "/api/config/providers", Create("b", b_.URL(), R"(,"active":true)"));
  // A failed save is reported as 409, with the directory error text.
  EXPECT_EQ(rec.status, 409);
  EXPECT_THAT(Error(rec), StartsWith("creating config directory: "));
  // The change is not made: not listed, not served.
  auto list = nlohmann::json::parse(h.Serve("GET", "/api/config/providers").body);
  EXPECT_EQ(list["count"], 1);
  EXPECT_EQ(list["providers"][0]["active"], true);
  EXPECT_EQ(Answer(h), "from a");

  // Even activating an existing entry fails, because it too must save. The expected status is 404
  // and the error carries the save failure.
  auto patch = h.Serve("PATCH", "/api/config/providers/a");
  EXPECT_EQ(patch.status, 404);
  EXPECT_THAT(Error(patch), StartsWith("creating config directory: "));
  EXPECT_EQ(Answer(h), "from a");
  // No reload happened, so the live providers are the ones built at start.
  EXPECT_FALSE(logs.Contains("[VLM] Providers reloaded"));
}

}  // namespace
}  // namespace vlm
