// Peak memory of the chat endpoint per request, as a user runs it: the real server binary
// (headless desktop, small display) relays /v1/chat/completions to a fake model service in
// this process; N clients send one chat body of S bytes each at the same moment, a data URL
// image as most chat bodies of that size are. The server's peak resident memory (VmHWM of
// /proc/<pid>/status, and VmRSS sampled every millisecond) minus its idle resident memory,
// divided by N x S, is the figure: the memory one request holds at its peak, in bodies.
//
// A fresh server for every case, so that each peak is its own. With PELKO_BASELINE set to
// another build's pelko binary every case runs on both; PELKO_BINARY overrides this build's.
// PELKO_CHAT_MEMORY_CASES keeps only the cases whose name contains it.

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "local_http.h"
#include "subprocess.h"
#include "support/fake_model_service.h"
#include "unit/http/raw_conn.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1 << 20;

struct Case {
  std::string name;
  int clients = 4;
  std::size_t bodyBytes = 60 * kMiB;
  bool stream = false;
  std::string provider = "openai";  // the kind of service behind the endpoint
};

struct Figures {
  double idleMB = 0;
  double peakMB = 0;      // VmHWM
  double sampledMB = 0;   // the largest VmRSS sampled
  double perRequest = 0;  // (VmHWM - idle) / (clients x body)
  int ok = 0;             // replies with status 200
  bool ran = false;
};

double StatusMB(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
  return 0;
}

// {"model":...,"messages":[{"role":"user","content":[text, image_url]}]} of `size` bytes.
std::string ChatBody(std::size_t size, bool stream) {
  const std::string head =
      fmt::format(R"({{"model":"bench-model","stream":{},"messages":[{{"role":"user","content":[)"
                  R"({{"type":"text","text":"What is on the screen?"}},)"
                  R"({{"type":"image_url","image_url":{{"url":"data:image/jpeg;base64,)",
                  stream);
  const std::string tail = R"("}}]}]})";
  std::string body = head;
  const std::size_t data = size > head.size() + tail.size() ? size - head.size() - tail.size() : 4;
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::uint32_t x = 2463534242u;
  body.reserve(size);
  for (std::size_t i = 0; i < data; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    body += kAlphabet[x & 63];
  }
  body += tail;
  return body;
}

Figures Run(const Case& c, const std::string& binary) {
  Figures f;
  testsupport::FakeModelService upstream([](testsupport::Exchange& ex) {
    if (ex.request.Path().ends_with(":generateContent")) {
      ex.Reply(200, testsupport::GeminiBody("a screen"));
      return;
    }
    if (ex.request.Path() == "/api/chat") {
      ex.Reply(200, testsupport::OllamaLine("a screen", true));
      return;
    }
    if (ex.request.body.find(R"("stream":true)") != std::string::npos) {
      ex.StartChunked(200, "text/event-stream");
      ex.Send("data: " + testsupport::OpenAIStreamLine("a screen") + "\n\n");
      ex.Send("data: [DONE]\n\n");
      ex.EndChunked();
      return;
    }
    ex.Reply(200, testsupport::OpenAIChatBody("a screen"));
  });
  upstream.SetRecording(false);

  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("pelko-chat-memory-{}-{}", ::getpid(), c.clients);
  std::filesystem::create_directories(dir);
  const int port = testsupport::FreePort();
  testsupport::Subprocess::Options o;
  o.argv = {binary, "-port", std::to_string(port), "-open-browser=false", "-shm=false"};
  o.cwd = dir;
  o.env = {{"PELKO_DESKTOP", "headless"},
           {"DISPLAY", ""},
           {"PELKO_HEADLESS", R"({"displays":[{"width":320,"height":200}]})"},
           {"VLM_API_BASE", upstream.URL() + "/v1"},
           {"VLM_MODEL", "bench-model"},
           {"VLM_CONFIG_PATH", (dir / "vlm-config.json").string()}};
  auto srv = testsupport::Subprocess::Start(o);
  if (!srv->WaitForStdout("Press Ctrl+C to stop.", 20s)) {
    std::fprintf(stderr, "%s: the server did not start\n%s\n", c.name.c_str(),
                 srv->Stderr().c_str());
    return f;
  }
  std::this_thread::sleep_for(1s);  // start-up done
  if (c.provider != "openai") {
    // A second provider of that kind on the same service, made the active one.
    auto call = [port](const std::string& head, const std::string& body) {
      http::testing::RawConn conn(port);
      conn.Send(
          fmt::format("{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n"
                      "Connection: close\r\n\r\n{}",
                      head, port, body.size(), body));
      conn.ReadToEOF(10s);
      return conn.buffer().substr(0, 12);
    };
    const std::string created = call(
        "POST /api/config/providers",
        fmt::format(
            R"({{"name":"bench","type":"{}","endpoint":"{}","model":"bench-model","api_key":"k"}})",
            c.provider, upstream.URL()));
    if (created != "HTTP/1.1 201" ||
        call("PATCH /api/config/providers/bench", "") != "HTTP/1.1 200") {
      std::fprintf(stderr, "%s: the provider could not be made active (%s)\n", c.name.c_str(),
                   created.c_str());
      return f;
    }
  }
  const std::string body = ChatBody(c.bodyBytes, c.stream);
  const std::string head = fmt::format(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      port, body.size());
  f.idleMB = StatusMB(srv->Pid(), "VmRSS:");

  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      f.sampledMB = std::max(f.sampledMB, StatusMB(srv->Pid(), "VmRSS:"));
      std::this_thread::sleep_for(1ms);
    }
  });
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < c.clients; ++i) {
    clients.emplace_back([&] {
      http::testing::RawConn conn(port);
      if (!conn.connected() || !conn.Send(head) || !conn.Send(body)) return;
      conn.ReadToEOF(120s);
      if (conn.buffer().starts_with("HTTP/1.1 200")) ++ok;
    });
  }
  for (auto& t : clients) t.join();
  done = true;
  sampler.join();
  f.peakMB = StatusMB(srv->Pid(), "VmHWM:");
  f.ok = ok;
  const double bodiesMB =
      static_cast<double>(c.clients) * static_cast<double>(c.bodyBytes) / static_cast<double>(kMiB);
  f.perRequest = (f.peakMB - f.idleMB) / bodiesMB;
  f.ran = true;
  srv->Stop();
  std::filesystem::remove_all(dir);
  return f;
}

}  // namespace

int main() {
  const char* own = std::getenv("PELKO_BINARY");
  const std::string binary = own && *own ? own : PELKO_BINARY_PATH;
  const char* baseEnv = std::getenv("PELKO_BASELINE");
  const std::string baseline = baseEnv ? baseEnv : "";
  const char* only = std::getenv("PELKO_CHAT_MEMORY_CASES");

  const std::vector<Case> cases = {
      {.name = "1 x 60 MiB", .clients = 1},
      {.name = "1 x 60 MiB, streamed", .clients = 1, .stream = true},
      {.name = "4 x 60 MiB"},
      {.name = "4 x 60 MiB, streamed", .stream = true},
      {.name = "4 x 8 MiB", .bodyBytes = 8 * kMiB},
      {.name = "4 x 60 MiB to Gemini", .provider = "gemini"},
      {.name = "4 x 60 MiB to Ollama", .provider = "ollama"},
  };
  std::printf(
      "| case | idle RSS MB | peak RSS MB (sampled) | peak per request, bodies | target |"
      "%s\n|---|---|---|---|---|%s\n",
      baseline.empty() ? "" : " baseline per request |", baseline.empty() ? "" : "---|");
  bool allOK = true;
  for (const auto& c : cases) {
    if (only && *only && c.name.find(only) == std::string::npos) continue;
    const Figures m = Run(c, binary);
    const Figures b = baseline.empty() ? Figures{} : Run(c, baseline);
    if (!m.ran || m.ok != c.clients) {
      std::fprintf(stderr, "%s: %d of %d replies were 200\n", c.name.c_str(), m.ok, c.clients);
      allOK = false;
    }
    std::printf("| %s | %.0f | %.0f (%.0f) | %.2f | < 2 |", c.name.c_str(), m.idleMB, m.peakMB,
                m.sampledMB, m.perRequest);
    if (!baseline.empty()) std::printf(" %.2f |", b.perRequest);
    std::printf("\n");
    std::fflush(stdout);
  }
  return allOK ? 0 : 1;
}
