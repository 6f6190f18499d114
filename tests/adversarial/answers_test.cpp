// Answers of model services as an attacker shapes them: a compressed body that inflates to
// gigabytes, an error body of any size, an answer nested far too deep for the MCP mode, a
// body that never ends after a whole answer, a list left out, and hundreds of providers at
// a service that never answers. The server's memory, descriptors and replies stay bounded.

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include "pelko_fixture.h"

namespace {

using namespace adversarial;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testsupport::Exchange;
using testsupport::FakeModelService;
using testsupport::HttpRequest;
namespace fs = std::filesystem;

constexpr std::string_view kChat = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
constexpr std::string_view kStreamChat =
    R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";

// `prefix` and then `size` bytes of 'a', gzip-compressed: about a thousandth of its size.
std::string GzipBomb(std::string_view prefix, std::size_t size) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out;
  const std::string block(1 << 20, 'a');
  char buf[1 << 16];
  auto pump = [&](std::string_view in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  };
  pump(prefix, Z_NO_FLUSH);
  for (std::size_t left = size; left > 0;) {
    const std::size_t n = std::min(left, block.size());
    left -= n;
    pump(std::string_view(block).substr(0, n), left == 0 ? Z_FINISH : Z_NO_FLUSH);
  }
  deflateEnd(&z);
  return out;
}

// The process serving `port`, found by its command line.
pid_t PidOn(int port) {
  const std::string flag = "-port=" + std::to_string(port);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    for (std::size_t at = 0; at < cmdline.size(); at = cmdline.find('\0', at) + 1) {
      if (cmdline.compare(at, flag.size() + 1, flag + '\0') == 0)
        return std::stoi(entry.path().filename());
      if (cmdline.find('\0', at) == std::string::npos) break;
    }
  }
  return -1;
}

// The most memory the process ever held, in bytes.
std::int64_t PeakMemory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

int OpenDescriptors(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// A gigabyte of answer in a megabyte of gzip, sent to the probe, the complete answer and the
// stream alike, whether offered (Content-Encoding) or not (a transfer coding, which libcurl
// decodes unasked). Memory must stay far below what the whole would take.
TEST(AnswersTest, AGzipBombInflatesOnlyUpToTheBodyLimit) {
  constexpr std::size_t kInflated = std::size_t{1} << 30;
  const std::string json = GzipBomb(R"({"id":")", kInflated);
  const std::string sse = GzipBomb("data: {\"id\":\"", kInflated);
  for (const bool transferCoding : {true, false}) {
    SCOPED_TRACE(transferCoding ? "Transfer-Encoding: gzip" : "Content-Encoding: gzip");
    FakeModelService bomb([&](Exchange& ex) {
      const std::string& body =
          ex.request.body.find("\"stream\":true") != std::string::npos ? sse : json;
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
      if (transferCoding) {
        head += "Transfer-Encoding: gzip, chunked\r\n\r\n";
        (void)ex.WriteRaw(head + fmt::format("{:x}\r\n", body.size()) + body + "\r\n0\r\n\r\n");
      } else {
        head +=
            "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        (void)ex.WriteRaw(head + body);
      }
    });
    Pelko pelko({Provider("bomb", "openai", bomb.URL() + "/v1")});  // probed at start-up
    const pid_t pid = PidOn(pelko.port);
    ASSERT_GT(pid, 0);
    auto whole = HttpRequest("POST", pelko.port, "/v1/chat/completions", std::string(kChat), 60s);
    EXPECT_EQ(whole.status, 502);
    EXPECT_LT(whole.body.size(), 64u << 10);
    auto stream =
        HttpRequest("POST", pelko.port, "/v1/chat/completions", std::string(kStreamChat), 60s);
    // Failed before its first chunk: a 502 like the whole answer's.
    EXPECT_EQ(stream.status, 502);
    EXPECT_LT(stream.body.size(), 64u << 10);
    EXPECT_TRUE(pelko.Serves());
    if (kMemoryMeasurable) {
      EXPECT_LT(PeakMemory(pid), std::int64_t{600} << 20);
    }
  }
}

// An error body of a gigabyte, with and without a declared length, from every kind of
// service, complete and streamed: the reply and the log line show a few KiB of it and say
// how large it was.
TEST(AnswersTest, AHugeErrorBodyShowsOnlyItsStartAndItsSize) {
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 30;
  std::atomic<bool> declared{true};
  FakeModelService upstream([&](Exchange& ex) {
    if (ex.request.Path().ends_with("/models") || ex.request.Path().ends_with("/api/tags"))
      return ex.Reply(200, "{}");
    const std::string block(64 << 10, 'E');
    if (declared) {
      if (!ex.WriteRaw("HTTP/1.1 500 Internal Server Error\r\nContent-Length: " +
                       std::to_string(kHuge) + "\r\n\r\n"))
        return;
      for (std::uint64_t sent = 0; sent < kHuge; sent += block.size())
        if (!ex.WriteRaw(block)) return;
      return;
    }
    ex.StartChunked(500, "text/plain");
    for (std::uint64_t sent = 0; sent < kHuge; sent += block.size())
      if (!ex.Send(block)) return;
    ex.EndChunked();
  });
  Pelko pelko({Provider("openai", "openai", upstream.URL() + "/v1"),
               Provider("gemini", "gemini", upstream.URL(), false),
               Provider("ollama", "ollama", upstream.URL(), false)});
  for (const std::string provider : {"openai", "gemini", "ollama"}) {
    ASSERT_EQ(HttpRequest("PATCH", pelko.port, "/api/config/providers/" + provider).status, 200);
    for (const bool length : {true, false}) {
      declared = length;
      for (const std::string_view body : {kChat, kStreamChat}) {
        SCOPED_TRACE(provider + (length ? " with length " : " chunked ") + std::string(body));
        auto reply =
            HttpRequest("POST", pelko.port, "/v1/chat/completions", std::string(body), 60s);
        if (provider == "gemini" && body == kStreamChat) continue;  // the failure is logged only
        EXPECT_EQ(reply.status, 502);
        EXPECT_LT(reply.body.size(), 8u << 10);
        EXPECT_THAT(reply.body, HasSubstr("EEEE"));
        EXPECT_THAT(reply.body,
                    HasSubstr(length ? "\u2026 (1073741824 bytes)" : "\u2026 (more than "));
      }
    }
  }
  const std::string log = pelko.Stop();
  std::size_t errorLines = 0;
  for (const auto& line : Lines(log)) {
    if (line.find("EEEE") == std::string::npos) continue;
    ++errorLines;
    EXPECT_LT(line.size(), 8u << 10);
  }
  EXPECT_GE(errorLines, 10u);
}

// A complete answer whose body goes on without end, or ends later than its declared length
// says, is answered as soon as its first JSON value is whole.
TEST(AnswersTest, AnAnswerIsTakenOnceItsFirstValueIsComplete) {
  std::atomic<bool> chunked{true};
  FakeModelService upstream([&](Exchange& ex) {
    const std::string path = ex.request.Path();
    if (path.ends_with("/models") || path.ends_with("/api/tags")) return ex.Reply(200, "{}");
    const std::string answer = path.ends_with("/api/chat") ? testsupport::OllamaLine("ok", true)
                               : path.ends_with(":generateContent")
                                   ? testsupport::GeminiBody("ok")
                                   : testsupport::OpenAIChatBody("ok");
    if (chunked) {
      ex.StartChunked(200, "application/json");
      if (!ex.Send(answer + "\n")) return;
    } else {
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(answer.size() + 1000) + "\r\n\r\n";
      if (!ex.WriteRaw(head + answer)) return;
    }
    (void)ex.Stall();
  });
  Pelko pelko({Provider("openai", "openai", upstream.URL() + "/v1"),
               Provider("gemini", "gemini", upstream.URL(), false),
               Provider("ollama", "ollama", upstream.URL(), false)});
  for (const std::string provider : {"openai", "gemini", "ollama"}) {
    ASSERT_EQ(HttpRequest("PATCH", pelko.port, "/api/config/providers/" + provider).status, 200);
    for (const bool c : {true, false}) {
      chunked = c;
      SCOPED_TRACE(provider + (c ? " chunked" : " short of its length"));
      const auto start = std::chrono::steady_clock::now();
      auto reply = HttpRequest("POST", pelko.port, "/v1/chat/completions", std::string(kChat), 15s);
      EXPECT_EQ(reply.status, 200) << reply.body;
      EXPECT_THAT(reply.body, HasSubstr(R"("content":"ok")"));
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
  }
}

// An answer without "choices", or with null, is relayed with null; an empty list stays one.
TEST(AnswersTest, AnAbsentChoiceListIsRelayedAsNull) {
  std::string answer;
  std::mutex mu;
  FakeModelService upstream([&](Exchange& ex) {
    if (ex.request.Path().ends_with("/models")) return ex.Reply(200, "{}");
    std::lock_guard lock(mu);
    ex.Reply(200, answer);
  });
  Pelko pelko({Provider("up", "openai", upstream.URL() + "/v1")});
  struct Case {
    std::string upstream, relayed;
  };
  for (const Case& c : {
           Case{R"({"id":"a","object":"chat.completion","created":1,"model":"m"})",
                R"("choices":null)"},
           Case{R"({"id":"a","choices":null,"model":"m"})", R"("choices":null)"},
           Case{R"({"id":"a","choices":[],"model":"m"})", R"("choices":[])"},
       }) {
    SCOPED_TRACE(c.upstream);
    {
      std::lock_guard lock(mu);
      answer = c.upstream;
    }
    auto reply = HttpRequest("POST", pelko.port, "/v1/chat/completions", std::string(kChat));
    EXPECT_EQ(reply.status, 200);
    EXPECT_THAT(reply.body, HasSubstr(c.relayed));
  }
}

// The executable in MCP mode on the headless desktop, with the provider `provider`; its
// standard input is a FIFO that the test writes requests into, one per line.
class McpPelko {
 public:
  explicit McpPelko(const nlohmann::json& provider)
      : dir_(fs::temp_directory_path() / ("pelko-answers-mcp-" + std::to_string(getpid()))) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "vlm-config.json") << nlohmann::json{{"providers", {provider}}}.dump();
    const fs::path fifo = dir_ / "in";
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string command =
        std::string("exec '") + PELKO_BINARY + "' -mcp -shm=false -vlm-config=vlm-config.json < in";
    p_ = testsupport::Subprocess::Start(
        {.argv = {"/bin/sh", "-c", command}, .env = HeadlessEnv(dir_), .cwd = dir_.string()});
    in_ = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits until the shell opens it
    EXPECT_GE(in_, 0);
  }
  ~McpPelko() {
    if (in_ >= 0) close(in_);  // the end of input ends the MCP mode
    (void)p_->Wait(kWait);
    fs::remove_all(dir_);
  }

  // Sends one request and returns the next line of output, empty when none came in time.
  std::string Call(const nlohmann::json& request, std::chrono::milliseconds wait = kWait) {
    const std::string line = request.dump() + "\n";
    EXPECT_EQ(write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    return p_->ReadLine(wait).value_or("");
  }
  std::string Stderr() const { return p_->Stderr(); }

 private:
  fs::path dir_;
  std::unique_ptr<testsupport::Subprocess> p_;
  int in_ = -1;
};

// A dialog answer nested a hundred thousand deep, or deep enough that its indented form
// would be hundreds of times its size: the tool answers with the reply as raw text, bounded,
// and the engine answers the next request.
TEST(AnswersTest, ADeeplyNestedDialogAnswerComesBackBoundedAsRaw) {
  std::string content;
  std::mutex mu;
  FakeModelService upstream([&](Exchange& ex) {
    if (ex.request.Path().ends_with("/models")) return ex.Reply(200, "{}");
    std::lock_guard lock(mu);
    ex.Reply(200, testsupport::OpenAIChatBody(content));
  });
  McpPelko mcp(Provider("up", "openai", upstream.URL() + "/v1"));
  auto init =
      nlohmann::json::parse(mcp.Call({{"jsonrpc", "2.0"},
                                      {"id", 0},
                                      {"method", "initialize"},
                                      {"params",
                                       {{"protocolVersion", "2024-11-05"},
                                        {"capabilities", nlohmann::json::object()},
                                        {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}}),
                            nullptr, false);
  ASSERT_TRUE(init.contains("result")) << mcp.Stderr();
  std::string list = "[";
  for (int i = 0; i < 20000; ++i) list += i ? ",0" : "0";
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "{\"a\":";
  wide += list + "]" + std::string(200, '}');
  struct Case {
    std::string name, answer;
  };
  int id = 1;
  for (const Case& c : {
           Case{"100000 deep",
                R"({"dialogs":)" + std::string(100000, '[') + std::string(100000, ']') + "}"},
           Case{"200 deep and wide", wide},
       }) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      content = c.answer;
    }
    const std::string line =
        mcp.Call({{"jsonrpc", "2.0"},
                  {"id", id++},
                  {"method", "tools/call"},
                  {"params", {{"name", "detect_dialog"}, {"arguments", nlohmann::json::object()}}}},
                 60s);
    ASSERT_FALSE(line.empty()) << mcp.Stderr().substr(0, 2000);
    EXPECT_LT(line.size(), 2u * c.answer.size() + (64u << 10));
    auto reply = nlohmann::json::parse(line, nullptr, false);
    const std::string text = reply["result"]["content"][0].value("text", "");
    EXPECT_THAT(text, HasSubstr("\"has_dialog\": false"));
    EXPECT_THAT(text, HasSubstr("\"raw\":"));
    const std::string ping = mcp.Call({{"jsonrpc", "2.0"}, {"id", id++}, {"method", "ping"}});
    EXPECT_THAT(ping, HasSubstr("\"result\""));
  }
}

// Six hundred providers at a service that accepts and never answers, the process held to
// 1024 descriptors: a probe cycle must not take them all, and requests are still answered.
TEST(AnswersTest, ProbesOfManySilentProvidersLeaveDescriptorsForRequests) {
  FakeModelService silent([](Exchange& ex) { (void)ex.Stall(); });
  Pelko pelko({Provider("p0", "openai", silent.URL())});
  const pid_t pid = PidOn(pelko.port);
  ASSERT_GT(pid, 0);
  const rlimit limit{1024, 1024};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
  int most = 0;
  // Each addition starts a probe round of every provider configured by then.
  for (int i = 1; i < 600; ++i) {
    auto reply =
        HttpRequest("POST", pelko.port, "/api/config/providers",
                    Provider("p" + std::to_string(i), "openai", silent.URL(), false).dump());
    ASSERT_EQ(reply.status, 201) << "provider " << i << ": " << reply.body;
    if (i % 50 == 0) most = std::max(most, OpenDescriptors(pid));
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_TRUE(pelko.Serves());
    most = std::max(most, OpenDescriptors(pid));
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_LT(most, 400);
}

}  // namespace
