// The provider file and what reaches an upstream request, attacked through the real
// executable: a file that does not load, a path that is no regular file, a disk that fills
// up or turns read-only under a save, keys and endpoints that would add header lines, a
// Gemini model that would walk the provider's host, credentials inside an endpoint URL,
// and provider names the routes could never address again.

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <map>
#include <optional>
#include <regex>

#include "pelko_fixture.h"

namespace {

using namespace adversarial;
using testsupport::Subprocess;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Names(const nlohmann::json& list) {
  std::vector<std::string> out;
  for (const auto& p : list.value("providers", nlohmann::json::array()))
    out.push_back(p.value("name", ""));
  return out;
}

// The executable in a folder of its own, set up by the caller: no provider file unless the
// caller wrote one, the configuration flag only when given, and an optional command in
// front (a mount namespace of its own, say).
class Server {
 public:
  struct Options {
    std::optional<std::string> configFlag{};
    std::map<std::string, std::string> env{};
    std::vector<std::string> prefix{};
  };

  explicit Server(std::string tag)
      : dir(fs::temp_directory_path() /
            ("pelko-adversarial-config-" + tag + "-" + std::to_string(getpid()))) {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Server() {
    if (p_) (void)Stop();
    fs::remove_all(dir);
  }

  // False when the console did not get ready or the API does not answer.
  bool Start(Options o) {
    std::vector<std::string> argv = o.prefix;
    for (std::string a : {std::string(PELKO_BINARY), "-port=" + std::to_string(port),
                          std::string("-open-browser=false"), std::string("-shm=false")})
      argv.push_back(std::move(a));
    if (o.configFlag) argv.push_back("-vlm-config=" + *o.configFlag);
    auto env = HeadlessEnv(dir);
    env["OLLAMA_MODEL"] = env["VLM_CONFIG_PATH"] = "";
    for (auto& [k, v] : o.env) env[k] = v;
    p_ = Subprocess::Start({.argv = argv, .env = env, .cwd = dir.string()});
    return p_->WaitForStdout("Press Ctrl+C to stop.", kWait) &&
           testsupport::HttpGetOnceUp(port, "/api/status", kWait).status == 200;
  }

  std::string Stop() {
    if (!stopped_) {
      stopped_ = true;
      p_->Signal(SIGINT);
      auto status = p_->Wait(kWait);
      EXPECT_TRUE(status && !status->signaled && status->code == 0) << p_->Stderr();
    }
    return p_->Stderr();
  }
  std::string Log() const { return p_->Stderr(); }
  // Standard error is read on its own, so a line written before the API answered can still
  // be on its way: wait for it rather than read what has arrived.
  bool Logged(const std::string& text) const { return p_->WaitForStderr(text, kWait); }
  pid_t Pid() const { return p_->Pid(); }

  testsupport::HttpReply Call(const std::string& method, const std::string& path,
                              const std::string& body = {}) const {
    return HttpRequest(method, port, path, body);
  }
  std::vector<std::string> Listed() const {
    return Names(nlohmann::json::parse(Call("GET", "/api/config/providers").body));
  }

  const fs::path dir;
  const int port = testsupport::FreePort();

 private:
  std::unique_ptr<Subprocess> p_;
  bool stopped_ = false;
};

std::string ErrorOf(const testsupport::HttpReply& reply) {
  auto doc = nlohmann::json::parse(reply.body, nullptr, false);
  return doc.is_object() ? doc.value("error", "") : "";
}

// A file with one slip in it is named at start-up with its cause, and the first change
// through the API keeps it, moved aside to the name the log line gives, byte for byte.
TEST(ConfigAttackTest, AProviderFileThatDoesNotLoadIsNamedAndKeptWhenReplaced) {
  FakeModelService upstream = Upstream();
  struct Case {
    std::string name, text, cause;
  };
  const std::string endpoint = upstream.URL() + "/v1";
  for (const Case& c : {
           Case{"syntax error",
                R"({"providers":[{"name":"mine","type":"openai","endpoint":")" + endpoint +
                    R"(","api_key":"sk-kept",}]})",
                "parsing VLM config file: "},
           Case{"key with a line break",
                R"({"providers":[{"name":"mine","type":"openai","endpoint":")" + endpoint +
                    R"(","api_key":"sk-kept\r\nX-Injected: 1"}]})",
                "parsing VLM config file: provider \"mine\": api_key must not hold control "
                "characters"},
           Case{"endpoint with a line feed",
                R"({"providers":[{"name":"mine","type":"openai","endpoint":")" + endpoint +
                    R"(\nX-Injected: 1","api_key":"sk-kept"}]})",
                "parsing VLM config file: provider \"mine\": endpoint must not hold control "
                "characters"},
       }) {
    SCOPED_TRACE(c.name);
    Server server("unreadable");
    std::ofstream(server.dir / "vlm-config.json") << c.text;
    ASSERT_TRUE(server.Start({})) << server.Log();
    EXPECT_TRUE(
        server.Logged("Warning: failed to load VLM config from vlm-config.json: " + c.cause))
        << server.Log();
    EXPECT_TRUE(server.Listed().empty());

    auto created =
        server.Call("POST", "/api/config/providers", Provider("new", "openai", endpoint).dump());
    ASSERT_EQ(created.status, 201) << created.body;
    const std::regex moved(R"(\[VLM Config\] Moved unreadable vlm-config\.json aside to (\S+) )");
    std::smatch m;
    EXPECT_TRUE(server.Logged("[VLM Config] Moved unreadable vlm-config.json aside to "));
    const std::string log = server.Log();
    ASSERT_TRUE(std::regex_search(log, m, moved)) << log;
    const fs::path aside = server.dir / fs::path(m[1].str()).filename();
    EXPECT_EQ(ReadText(aside), c.text);
    EXPECT_EQ(Names(nlohmann::json::parse(ReadText(server.dir / "vlm-config.json"))),
              std::vector<std::string>{"new"});
    for (const auto& r : upstream.Requests()) EXPECT_FALSE(r.Header("X-Injected")) << r.target;
  }
}

// A FIFO would hold start-up forever in its open; a device is not a file of ours. Neither
// is read, neither is replaced by a save, and start-up goes on.
TEST(ConfigAttackTest, AConfigPathThatIsNoRegularFileIsRefusedAndNeverReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "a device node needs root";
  struct Case {
    std::string name;
    mode_t type;
  };
  for (const Case& c : {Case{"fifo", S_IFIFO}, Case{"device", S_IFCHR}}) {
    SCOPED_TRACE(c.name);
    Server server(c.name);
    const fs::path path = server.dir / c.name;
    ASSERT_EQ(::mknod(path.c_str(), c.type | 0600, c.type == S_IFCHR ? makedev(1, 3) : 0), 0);
    ASSERT_TRUE(
        server.Start({.configFlag = path.string(), .env = {{"VLM_CONFIG_PATH", path.string()}}}))
        << server.Log();
    EXPECT_TRUE(server.Logged("Warning: failed to load VLM config from " + path.string() +
                              ": reading VLM config file: " + path.string() +
                              " is not a regular file (falling back)"))
        << server.Log();

    auto created = server.Call("POST", "/api/config/providers",
                               Provider("new", "openai", "http://127.0.0.1:9/v1").dump());
    EXPECT_EQ(created.status, 409) << created.body;
    EXPECT_EQ(ErrorOf(created), "writing config file: " + path.string() + " is not a regular file");
    EXPECT_TRUE(server.Listed().empty());
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
  }
}

// A save that fails, on a full disk (a tiny tmpfs) or in a folder turned read-only, in a
// mount namespace of the executable's own: the change is refused with the route's status,
// is not listed, and does not come back with the next save that succeeds.
TEST(ConfigAttackTest, AFailedSaveLeavesTheConfigurationAsItWas) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  FakeModelService upstream = Upstream();
  struct Case {
    std::string name, spoil, mend, cause;
  };
  for (const Case& c : {
           Case{"full disk", R"(head -c 1M /dev/zero > "$d/fill" 2>/dev/null; true)",
                R"(rm "$d/fill")", "No space left on device"},
           Case{"read-only folder", R"(mount -o remount,ro "$d")", R"(mount -o remount,rw "$d")",
                "Read-only file system"},
       }) {
    SCOPED_TRACE(c.name);
    Server server("save");
    const fs::path disk = server.dir / "disk";
    fs::create_directories(disk);
    {
      nlohmann::json file;
      file["providers"] = {Provider("a", "openai", upstream.URL() + "/v1")};
      std::ofstream(server.dir / "stage.json") << file.dump();
    }
    const std::string setup = "d=" + disk.string() +
                              R"(; mount -t tmpfs -o size=64k,mode=0700 pelko-test "$d" && )" +
                              R"(cp "$0" "$d/vlm-config.json" && )" + c.spoil + R"( && exec "$@")";
    ASSERT_TRUE(server.Start({.configFlag = (disk / "vlm-config.json").string(),
                              .prefix = {"unshare", "--mount", "--propagation", "private", "sh",
                                         "-c", setup, (server.dir / "stage.json").string()}}))
        << server.Log();
    ASSERT_EQ(server.Listed(), std::vector<std::string>{"a"});

    struct Change {
      std::string method, path, body;
      long status;
    };
    for (const Change& ch : {
             Change{"POST", "/api/config/providers",
                    Provider("b", "openai", upstream.URL() + "/v1").dump(), 409},
             Change{"PUT", "/api/config/providers/a",
                    Provider("a", "openai", upstream.URL() + "/v2").dump(), 404},
             Change{"DELETE", "/api/config/providers/a", "", 404},
         }) {
      SCOPED_TRACE(ch.method);
      auto reply = server.Call(ch.method, ch.path, ch.body);
      EXPECT_EQ(reply.status, ch.status) << reply.body;
      EXPECT_THAT(ErrorOf(reply), StartsWith("writing config file: "));
      EXPECT_THAT(ErrorOf(reply), HasSubstr(c.cause));
      auto list = nlohmann::json::parse(server.Call("GET", "/api/config/providers").body);
      EXPECT_EQ(Names(list), std::vector<std::string>{"a"});
      EXPECT_EQ(list["providers"][0]["endpoint"], upstream.URL() + "/v1");
    }

    auto mend = Subprocess::Start({.argv = {"nsenter", "-t", std::to_string(server.Pid()), "-m",
                                            "sh", "-c", "d=" + disk.string() + "; " + c.mend}});
    auto mended = mend->Wait(kWait);
    ASSERT_TRUE(mended && mended->code == 0) << mend->Stderr();
    auto created = server.Call("POST", "/api/config/providers",
                               Provider("c", "openai", upstream.URL() + "/v1", false).dump());
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(server.Listed(), (std::vector<std::string>{"a", "c"}));
    const fs::path saved =
        "/proc/" + std::to_string(server.Pid()) + "/root" + (disk / "vlm-config.json").string();
    auto file = nlohmann::json::parse(ReadText(saved));
    EXPECT_EQ(Names(file), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(file["providers"][0]["endpoint"], upstream.URL() + "/v1");
  }
}

// A key or an endpoint holding a line break would add header lines to every chat request
// and health probe: both routes refuse it with 400, and no such line reaches the upstream.
TEST(ConfigAttackTest, ControlCharactersInKeysAndEndpointsAreRefused) {
  FakeModelService upstream = Upstream();
  Pelko pelko({Provider("up", "openai", upstream.URL() + "/v1")});
  const std::string endpoint = upstream.URL() + "/v1";
  struct Case {
    std::string field, value;
  };
  for (const Case& c : {
           Case{"api_key", "sk\r\nX-Injected: 1"},
           Case{"api_key", "sk\nX-Injected: 1"},
           Case{"api_key", "sk\rX-Injected: 1"},
           Case{"api_key", std::string("sk\0X-Injected: 1", 16)},
           Case{"api_key", "sk\x7f"},
           Case{"endpoint", endpoint + "\r\nX-Injected: 1"},
           Case{"endpoint", endpoint + "\t"},
       }) {
    for (const std::string method : {"POST", "PUT"}) {
      SCOPED_TRACE(method + " " + c.field + " " + nlohmann::json(c.value).dump());
      nlohmann::json body = Provider(method == "POST" ? "injected" : "up", "openai", endpoint);
      body[c.field] = c.value;
      auto reply = HttpRequest(
          method, pelko.port,
          method == "POST" ? "/api/config/providers" : "/api/config/providers/up", body.dump());
      EXPECT_EQ(reply.status, 400) << reply.body;
      EXPECT_EQ(ErrorOf(reply), c.field + " must not hold control characters");
    }
  }
  EXPECT_EQ(pelko.SavedProviders(), std::vector<std::string>{"up"});
  auto chat = HttpRequest("POST", pelko.port, "/v1/chat/completions",
                          R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(chat.status, 200) << chat.body;
  for (const auto& r : upstream.Requests()) {
    EXPECT_FALSE(r.Header("X-Injected")) << r.target;
    EXPECT_EQ(r.Header("Authorization").value_or(""), "Bearer " + std::string(kKey)) << r.target;
  }
}

// The client's model travels in the Gemini URL path: escaped as one segment it can neither
// walk to another path of the provider's host nor replace the key in the query.
TEST(ConfigAttackTest, AGeminiModelStaysOneSegmentOfThePath) {
  FakeModelService upstream([](Exchange& ex) {
    if (ex.request.Path().ends_with("/models")) return ex.Reply(200, R"({"models":[]})");
    ex.Reply(200, testsupport::GeminiBody("ok"));
  });
  Pelko pelko({Provider("g", "gemini", upstream.URL() + "/v1beta")});
  struct Case {
    std::string model, segment;
  };
  for (const Case& c : {
           Case{"../../../steal", "..%2F..%2F..%2Fsteal"},
           Case{"../../x", "..%2F..%2Fx"},
           Case{"x?key=ATTACKER#", "x%3Fkey%3DATTACKER%23"},
           Case{"a/b", "a%2Fb"},
           Case{"%2e%2e", "%252e%252e"},
           Case{"m x&key=A", "m%20x%26key%3DA"},
           Case{"gemini-2.0-flash_exp.1~", "gemini-2.0-flash_exp.1~"},
       }) {
    SCOPED_TRACE(c.model);
    auto reply = HttpRequest(
        "POST", pelko.port, "/v1/chat/completions",
        nlohmann::json{{"model", c.model}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}}
            .dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::string target;  // of the last chat request, whatever probes came after it
    for (const auto& r : upstream.Requests())
      if (r.method == "POST") target = r.target;
    EXPECT_EQ(target, "/v1beta/models/" + c.segment + ":generateContent?key=" + std::string(kKey));
  }
}

// Credentials inside an endpoint URL are secrets like keys: neither the 502 text, nor the
// listing, nor the log (start-up included) shows them, whatever the upstream echoes.
TEST(ConfigAttackTest, CredentialsInAnEndpointAreKeptLikeKeys) {
  FakeModelService echo([](Exchange& ex) {
    if (ex.request.Path().ends_with("/models") || ex.request.Path().ends_with("/api/tags"))
      return ex.Reply(200, R"({"data":[]})");
    ex.Reply(401, R"({"error":{"message":"no entry for )" + ex.request.target + R"("}})");
  });
  const std::string password = "pw-5ecret-0042", token = "tok-7fa3c9e1d2", query = "q-88af1e02c4";
  const std::string host = "127.0.0.1:" + std::to_string(echo.Port());
  const std::string closed = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  const std::vector<std::pair<std::string, std::string>> endpoints = {
      {"openai", "http://user:" + password + "@" + host + "/v1"},
      {"openai", "http://" + token + "@" + host + "/v1"},
      {"openai", "http://" + host + "/v1?api-key=" + query},
      {"openai", "http://user:" + password + "@" + closed + "/v1"},
      {"openai", "http://" + token + "@" + closed + "/v1"},
      {"ollama", "http://" + token + "@" + host},
      {"ollama", "http://user:" + password + "@" + closed},
      {"gemini", "http://" + token + "@" + closed},
      {"gemini", "http://user:" + password + "@" + host},
  };
  Server server("credentials");
  ASSERT_TRUE(server.Start(
      {.env = {{"VLM_API_BASE", "http://user:" + password + "@" + closed + "/v1?key=" + query}}}))
      << server.Log();
  EXPECT_TRUE(server.Logged("[VLM] Loaded default provider from env: endpoint=")) << server.Log();
  for (size_t i = 0; i < endpoints.size(); ++i) {
    const auto& [type, endpoint] = endpoints[i];
    SCOPED_TRACE(endpoint);
    const std::string name = "p" + std::to_string(i);
    auto created =
        server.Call("POST", "/api/config/providers", Provider(name, type, endpoint).dump());
    ASSERT_EQ(created.status, 201) << created.body;
    auto reply = server.Call("POST", "/v1/chat/completions",
                             R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(reply.status, 502) << reply.body;
    for (const std::string& secret : {password, token, query})
      EXPECT_THAT(reply.body, Not(HasSubstr(secret)));
  }
  const std::string listing = server.Call("GET", "/api/config/providers").body;
  EXPECT_THAT(listing, HasSubstr("xxxxx@"));
  const std::string log = server.Stop();
  for (const std::string& secret : {password, token, query}) {
    EXPECT_THAT(listing, Not(HasSubstr(secret)));
    EXPECT_THAT(log, Not(HasSubstr(secret)));
  }
  bool echoed = false;
  for (const auto& r : echo.Requests()) echoed |= r.target.find(query) != std::string::npos;
  EXPECT_TRUE(echoed);  // so the upstream's answer did carry one of them
}

// The multiplexer answers a path with an empty, "." or ".." segment with a redirect, so a
// provider of such a name could be created but never changed or removed.
TEST(ConfigAttackTest, NamesTheRoutesCannotAddressAreRefused) {
  FakeModelService upstream = Upstream();
  Pelko pelko({Provider("up", "openai", upstream.URL() + "/v1")});
  for (const std::string name :
       {".", "..", "a//b", "/a", "a/./b", "a/../b", "a/.", "./a", "..a/../b", "/", "//"}) {
    SCOPED_TRACE(name);
    auto reply = HttpRequest("POST", pelko.port, "/api/config/providers",
                             Provider(name, "openai", upstream.URL() + "/v1", false).dump());
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_THAT(ErrorOf(reply), StartsWith("invalid provider name "));
  }
  EXPECT_EQ(pelko.SavedProviders(), std::vector<std::string>{"up"});
  // Names that only look odd stay addressable, and so stay allowed.
  for (const std::string name : {"a/b", "...", ".a", "a/"}) {
    SCOPED_TRACE(name);
    auto created = HttpRequest("POST", pelko.port, "/api/config/providers",
                               Provider(name, "openai", upstream.URL() + "/v1", false).dump());
    EXPECT_EQ(created.status, 201) << created.body;
    auto deleted = HttpRequest("DELETE", pelko.port, "/api/config/providers/" + name);
    EXPECT_EQ(deleted.status, 200) << deleted.body;
  }
  EXPECT_EQ(pelko.SavedProviders(), std::vector<std::string>{"up"});
}

}  // namespace
