#include "vlm/config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vlm_config_test_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::string Flags(const VLMConfig& cfg) {
    std::string out;
    for (const auto& p : cfg.ListProviders()) out += p.Name + (p.Active ? "*" : "") + " ";
    return out;
  }
  static ProviderConfig Entry(std::string name, bool active = false) {
    return ProviderConfig{.Name = std::move(name),
                          .Type = "openai",
                          .Endpoint = "http://h",
                          .APIKey = "k",
                          .Model = "m",
                          .Active = active};
  }

  fs::path dir_;
};

TEST_F(ConfigTest, LoadsFilesAsTheyStand) {
  struct Case {
    const char* text;
    const char* flags;
  };
  const Case cases[] = {
      {R"({"providers":null})", ""},
      {R"({})", ""},
      {"null", ""},
      {R"({"providers":[{"name":"a","active":true,"extra":1},{"name":"b","active":true},)"
       R"({"name":"a"}],"other":{}})",
       "a* b* a "},
  };
  for (const auto& c : cases) {
    auto path = Write("c.json", c.text);
    auto cfg = LoadConfigFromFile(path);
    ASSERT_TRUE(cfg) << c.text << ": " << cfg.error().Text();
    EXPECT_EQ(Flags(**cfg), c.flags) << c.text;
    EXPECT_EQ((*cfg)->FilePath(), path);
  }
  auto full = LoadConfigFromFile(Write(
      "full.json",
      R"({"providers":[{"name":"g","type":"Gemini","endpoint":"e","api_key":"k","model":"m"}]})"));
  ASSERT_TRUE(full);
  auto p = (*full)->ListProviders().at(0);
  EXPECT_EQ(p.Type, "Gemini");
  EXPECT_EQ(p.Endpoint, "e");
  EXPECT_EQ(p.APIKey, "k");
  EXPECT_EQ(p.Model, "m");
  EXPECT_FALSE(p.Active);
}

TEST_F(ConfigTest, MalformedFiles) {
  auto missing = LoadConfigFromFile((dir_ / "none.json").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "reading VLM config file: open " +
                                        (dir_ / "none.json").string() +
                                        ": No such file or directory");
  for (const char* text :
       {"", "{", R"({"providers":[]} x)", R"({"providers":{}})", R"({"providers":[{"name":1}]})",
        R"({"providers":[{"active":"yes"}]})", R"({"providers":["a"]})", "[]"}) {
    auto cfg = LoadConfigFromFile(Write("bad.json", text));
    ASSERT_FALSE(cfg) << text;
    EXPECT_TRUE(cfg.error().Text().starts_with("parsing VLM config file: ")) << cfg.error().Text();
  }
  auto typed = LoadConfigFromFile(Write("t.json", R"({"providers":[{"name":1}]})"));
  EXPECT_EQ(typed.error().Text(),
            "parsing VLM config file: cannot unmarshal number 1 into field "
            "VLMConfig.providers.name of type string");
}

TEST_F(ConfigTest, ActiveFlagRules) {
  VLMConfig cfg;
  ASSERT_TRUE(cfg.AddProvider(Entry("a")));  // the first entry is active whatever it says
  EXPECT_EQ(Flags(cfg), "a* ");
  ASSERT_TRUE(cfg.AddProvider(Entry("b")));
  EXPECT_EQ(Flags(cfg), "a* b ");
  ASSERT_TRUE(cfg.AddProvider(Entry("c", true)));
  EXPECT_EQ(Flags(cfg), "a b c* ");

  auto dup = cfg.AddProvider(Entry("c"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), R"(provider "c" already exists)");
  for (auto r : {cfg.SetActive("zz"), cfg.DeleteProvider("zz"), cfg.UpdateProvider("zz", {})}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), R"(provider "zz" not found)");
  }
  EXPECT_EQ(Flags(cfg), "a b c* ");

  ASSERT_TRUE(cfg.SetActive("b"));
  EXPECT_EQ(Flags(cfg), "a b* c ");
  // An update replaces the whole entry under its old name; a cleared flag leaves none active.
  ASSERT_TRUE(cfg.UpdateProvider("b", ProviderConfig{.Name = "renamed", .Type = "ollama"}));
  EXPECT_EQ(Flags(cfg), "a b c ");
  EXPECT_EQ(cfg.ListProviders()[1].APIKey, "");
  EXPECT_EQ(cfg.ListProviders()[1].Type, "ollama");
  ASSERT_TRUE(cfg.UpdateProvider("c", Entry("c", true)));
  EXPECT_EQ(Flags(cfg), "a b c* ");

  ASSERT_TRUE(cfg.SetActive("b"));
  ASSERT_TRUE(cfg.DeleteProvider("b"));  // the flag moves to the first remaining entry
  EXPECT_EQ(Flags(cfg), "a* c ");
  ASSERT_TRUE(cfg.DeleteProvider("c"));
  EXPECT_EQ(Flags(cfg), "a* ");

  // Two active entries from a file stay until a change says otherwise.
  VLMConfig two({Entry("x", true), Entry("y", true)});
  ASSERT_TRUE(two.AddProvider(Entry("z")));
  EXPECT_EQ(Flags(two), "x* y* z ");
  ASSERT_TRUE(two.SetActive("y"));
  EXPECT_EQ(Flags(two), "x y* z ");
}

TEST_F(ConfigTest, SavesEveryChange) {
  std::string path = (dir_ / "deep" / "er" / "vlm-config.json").string();
  VLMConfig cfg({}, path);
  base::LogCapture log;
  ASSERT_TRUE(cfg.AddProvider(ProviderConfig{.Name = "a\"<b>",
                                             .Type = "openai",
                                             .Endpoint = "http://h/v1",
                                             .APIKey = "sk-1",
                                             .Model = "",
                                             .Active = false}));
  ASSERT_TRUE(cfg.AddProvider(Entry("second")));
  EXPECT_EQ(Read(path),
            "{\n"
            "  \"providers\": [\n"
            "    {\n"
            "      \"name\": \"a\\\"\\u003cb\\u003e\",\n"
            "      \"type\": \"openai\",\n"
            "      \"endpoint\": \"http://h/v1\",\n"
            "      \"api_key\": \"sk-1\",\n"
            "      \"model\": \"\",\n"
            "      \"active\": true\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"second\",\n"
            "      \"type\": \"openai\",\n"
            "      \"endpoint\": \"http://h\",\n"
            "      \"api_key\": \"k\",\n"
            "      \"model\": \"m\",\n"
            "      \"active\": false\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_TRUE(log.Contains("[VLM Config] Saved to " + path + " (2 providers)"));
  EXPECT_TRUE(log.Contains("[VLM Config] Added provider: second (type=openai)"));
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find("sk-1"), std::string::npos) << line;

  struct stat st {};
  ASSERT_EQ(stat((dir_ / "deep").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A wider existing file is narrowed on the next save; the last delete leaves [].
  chmod(path.c_str(), 0644);
  ASSERT_TRUE(cfg.DeleteProvider("second"));
  ASSERT_TRUE(cfg.DeleteProvider("a\"<b>"));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Read(path), "{\n  \"providers\": []\n}");
  auto back = LoadConfigFromFile(path);
  ASSERT_TRUE(back);
  EXPECT_TRUE((*back)->ListProviders().empty());
}

// A change whose save failed is not made: it is neither listed nor written by the next
// save that succeeds.
TEST_F(ConfigTest, FailedSaveChangesNothing) {
  std::string blocker = Write("file", "x");
  VLMConfig cfg({Entry("a", true), Entry("b")}, blocker + "/sub/vlm-config.json");
  base::LogCapture log;
  auto r = cfg.AddProvider(Entry("c"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "creating config directory: mkdir " + blocker + ": Not a directory");
  ProviderConfig moved = Entry("x", true);
  moved.Endpoint = "http://elsewhere";
  EXPECT_FALSE(cfg.UpdateProvider("a", moved));
  EXPECT_FALSE(cfg.DeleteProvider("a"));
  EXPECT_FALSE(cfg.SetActive("b"));
  EXPECT_EQ(Flags(cfg), "a* b ");
  EXPECT_EQ(cfg.ListProviders()[0].Endpoint, "http://h");
  EXPECT_FALSE(log.Contains("[VLM Config] Added provider"));
  EXPECT_FALSE(log.Contains("[VLM Config] Deleted provider"));

  fs::create_directories(dir_ / "ro");
  VLMConfig inDir({}, (dir_ / "ro").string());  // the path is a directory: never replaced
  auto w = inDir.AddProvider(Entry("a"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(),
            "writing config file: " + (dir_ / "ro").string() + " is not a regular file");
  EXPECT_EQ(Flags(inDir), "");
}

// A file that does not load is moved aside, byte for byte, before a save replaces it; a
// second one in the same second gets a name of its own.
TEST_F(ConfigTest, AnUnreadableFileIsKeptBeforeItIsReplaced) {
  const std::string path = Write("vlm-config.json", R"({"providers":[{"name":"a",}]})");
  ASSERT_FALSE(LoadConfigFromFile(path));
  base::LogCapture log;
  VLMConfig cfg({}, path);
  ASSERT_TRUE(cfg.AddProvider(Entry("new")));
  ASSERT_TRUE(cfg.DeleteProvider("new"));  // the file loads now: nothing more is moved
  std::ofstream(path) << "{";
  ASSERT_TRUE(cfg.AddProvider(Entry("again")));
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(dir_))
    if (e.path().filename().string().starts_with("vlm-config.json.unreadable-"))
      kept.push_back(Read(e.path().string()));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"{", R"({"providers":[{"name":"a",}]})"}));
  int moved = 0;
  for (const auto& line : log.Lines())
    moved += line.starts_with("[VLM Config] Moved unreadable " + path + " aside to " + path +
                              ".unreadable-");
  EXPECT_EQ(moved, 2);
  auto back = LoadConfigFromFile(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(Flags(**back), "again* ");
}

// A save cut short half-way (here by the file size limit, as a full disk would) leaves
// the old file whole and nothing beside it; the change is not made.
TEST_F(ConfigTest, FailedWriteLeavesTheOldFileWhole) {
  const std::string path = (dir_ / "vlm-config.json").string();
  VLMConfig cfg({}, path);
  ASSERT_TRUE(cfg.AddProvider(Entry("a")));
  const std::string before = Read(path);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = before.size() + 10;  // room for part of the next version only
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = cfg.AddProvider(Entry("b"));
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "writing config file: write " + path + ": File too large");
  EXPECT_EQ(Read(path), before);
  EXPECT_EQ(Flags(cfg), "a* ");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  auto back = LoadConfigFromFile(path);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->ListProviders().size(), 1u);
}

class EnvConfigTest : public testing::Test {
 protected:
  static constexpr const char* kVars[] = {"VLM_API_BASE",   "VLM_API_KEY",    "VLM_MODEL",
                                          "GEMINI_API_KEY", "GEMINI_MODEL",   "OLLAMA_ENDPOINT",
                                          "OLLAMA_MODEL",   "VLM_CONFIG_PATH"};
  void SetUp() override {
    for (const char* v : kVars) unsetenv(v);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(EnvConfigTest, BuildsEntriesFromTheEnvironment) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string flags;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"VLM_API_BASE", ""}, {"GEMINI_API_KEY", ""}}, ""},  // set but empty is unset
      {{{"GEMINI_API_KEY", "g-secret"}}, "gemini* "},
      {{{"VLM_API_BASE", "http://h/v1"}, {"GEMINI_API_KEY", "g-secret"}, {"OLLAMA_MODEL", "l"}},
       "default* gemini "},
      {{{"GEMINI_API_KEY", "g-secret"}, {"OLLAMA_MODEL", "l"}}, "gemini* "},
      {{{"OLLAMA_MODEL", "llava"}}, "ollama-local* "},
  };
  for (const auto& c : cases) {
    SetUp();
    for (auto [k, v] : c.env) setenv(k, v, 1);
    base::LogCapture log;
    auto cfg = LoadConfigFromEnv();
    std::string flags;
    for (const auto& p : cfg->ListProviders()) flags += p.Name + (p.Active ? "*" : "") + " ";
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(cfg->FilePath(), "vlm-config.json");
    for (const auto& line : log.Lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

TEST_F(EnvConfigTest, EntryContentsAndLogLines) {
  setenv("VLM_API_BASE", "http://api/v1", 1);
  setenv("VLM_API_KEY", "sk-secret", 1);
  setenv("VLM_MODEL", "gpt-x", 1);
  setenv("GEMINI_API_KEY", "g-secret", 1);
  setenv("VLM_CONFIG_PATH", "/tmp/elsewhere.json", 1);
  base::LogCapture log;
  auto cfg = LoadConfigFromEnv();
  auto list = cfg->ListProviders();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Type, "openai");
  EXPECT_EQ(list[0].Endpoint, "http://api/v1");
  EXPECT_EQ(list[0].APIKey, "sk-secret");
  EXPECT_EQ(list[0].Model, "gpt-x");
  EXPECT_EQ(list[1].Type, "gemini");
  EXPECT_EQ(list[1].Endpoint, "https://generativelanguage.googleapis.com/v1beta");
  EXPECT_EQ(list[1].APIKey, "g-secret");
  EXPECT_EQ(list[1].Model, "gemini-2.0-flash-exp");
  EXPECT_EQ(cfg->FilePath(), "/tmp/elsewhere.json");
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "[VLM] Loaded default provider from env: endpoint=http://api/v1 model=gpt-x",
                "[VLM] Loaded Gemini provider from env: model=gemini-2.0-flash-exp active=false"}));

  SetUp();
  setenv("OLLAMA_MODEL", "llava", 1);
  log.Clear();
  auto local = LoadConfigFromEnv()->ListProviders().at(0);
  EXPECT_EQ(local.Endpoint, "http://localhost:11434");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"[VLM] Loaded Ollama provider from env: "
                                                   "endpoint=http://localhost:11434 model=llava"}));
}

}  // namespace
}  // namespace vlm
