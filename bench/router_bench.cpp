// What the chat relay adds to a model call on loopback: the same requests sent
// straight to a fake OpenAI-compatible service and through the router's
// endpoint, alternately in one run, so that both see the same machine state.
// Whole answers: request to last byte. Streams: time to the first chunk, and
// each chunk's delay from the moment the service wrote it to the moment the
// client read it. Reported as medians and 99th percentiles in microseconds;
// the goal is under 300 us added at the median.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/model_routes.h"
#include "base/http_client.h"
#include "base/log.h"
#include "http/http_server.h"
#include "http/mux.h"
#include "http/safety.h"
#include "support/fake_model_service.h"
#include "vlm/router.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kChunks = 8;
constexpr auto kChunkGap = 1ms;  // apart, so that each chunk's delay is its own

class Samples {
 public:
  void Add(Clock::duration d) {
    us_.push_back(std::chrono::duration<double, std::micro>(d).count());
  }
  double Percentile(double q) {
    if (us_.empty()) return 0;
    std::sort(us_.begin(), us_.end());
    return us_[std::min(us_.size() - 1, static_cast<std::size_t>(q * us_.size()))];
  }

 private:
  std::vector<double> us_;
};

void Report(benchmark::State& state, const std::string& what, Samples& direct, Samples& relay) {
  const double d50 = direct.Percentile(0.5), r50 = relay.Percentile(0.5);
  const double d99 = direct.Percentile(0.99), r99 = relay.Percentile(0.99);
  state.counters[what + "_direct_p50_us"] = d50;
  state.counters[what + "_relay_p50_us"] = r50;
  state.counters[what + "_added_p50_us"] = r50 - d50;
  state.counters[what + "_direct_p99_us"] = d99;
  state.counters[what + "_relay_p99_us"] = r99;
  state.counters[what + "_added_p99_us"] = r99 - d99;
}

// The fake service, the router over it behind the API's CORS layer, and one client.
class Relay {
 public:
  Relay()
      : upstream_([this](testsupport::Exchange& ex) { Answer(ex); }),
        router_(vlm::NewRouter(std::make_shared<vlm::VLMConfig>(
            std::vector<vlm::ProviderConfig>{{.Name = "bench",
                                              .Type = "openai",
                                              .Endpoint = upstream_.URL() + "/v1",
                                              .Model = "m",
                                              .Active = true}}))) {
    upstream_.SetRecording(false);
    api::registerModelRoutes(mux_, *router_);
    server_ = std::move(*http::HttpServer::Listen({}, http::corsMiddleware(mux_.AsHandler())));
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~Relay() {
    server_->Stop();
    serving_.join();
  }

  std::string DirectURL() const { return upstream_.URL() + "/v1/chat/completions"; }
  std::string RelayURL() const { return "http://" + server_->Addr() + "/v1/chat/completions"; }

  // Request to the last byte of the answer.
  Clock::duration Whole(const std::string& url) {
    const auto start = Clock::now();
    auto resp = client_.Do({}, *base::HttpRequest::New("POST", url, Body(false)));
    std::string body;
    if (!resp || !(*resp)->ReadAll(body) || (*resp)->StatusCode() != 200) failed_ = true;
    return Clock::now() - start;
  }

  // A streamed request: time to the first chunk and each chunk's delay.
  void Stream(const std::string& url, Samples& first, Samples& perChunk) {
    {
      std::lock_guard lock(mu_);
      sent_.clear();
    }
    const auto start = Clock::now();
    auto resp = client_.Do({}, *base::HttpRequest::New("POST", url, Body(true)));
    if (!resp || (*resp)->StatusCode() != 200) {
      failed_ = true;
      return;
    }
    std::vector<Clock::time_point> received;
    for (;;) {
      auto line = (*resp)->ReadLine();
      if (!line || !*line) break;
      if (!(*line)->starts_with("data: ") || **line == "data: [DONE]") continue;
      received.push_back(Clock::now());
    }
    std::lock_guard lock(mu_);
    if (received.size() != kChunks || sent_.size() != kChunks) {
      failed_ = true;
      return;
    }
    first.Add(received.front() - start);
    for (int i = 0; i < kChunks; ++i) perChunk.Add(received[i] - sent_[i]);
  }

  bool failed() const { return failed_; }

 private:
  static std::string Body(bool stream) {
    nlohmann::json j = {{"model", "m"},
                        {"messages", {{{"role", "user"}, {"content", "What is on the screen?"}}}}};
    if (stream) j["stream"] = true;
    return j.dump();
  }

  void Answer(testsupport::Exchange& ex) {
    if (ex.request.body.find("\"stream\":true") == std::string::npos) {
      ex.Reply(200, testsupport::OpenAIChatBody("A terminal and a browser window."));
      return;
    }
    ex.StartChunked(200, "text/event-stream");
    for (int i = 0; i < kChunks; ++i) {
      if (i > 0) ex.Pause(kChunkGap);
      {
        std::lock_guard lock(mu_);
        sent_.push_back(Clock::now());
      }
      ex.Send(testsupport::OpenAIStreamLine("word ") + "\n\n");
    }
    ex.Send("data: [DONE]\n\n");
  }

  std::mutex mu_;
  std::vector<Clock::time_point> sent_;
  testsupport::FakeModelService upstream_;
  std::shared_ptr<vlm::Router> router_;
  http::ServeMux mux_;
  std::unique_ptr<http::HttpServer> server_;
  std::thread serving_;
  base::HttpClient client_{base::HttpClientOptions{.direct = true}};
  bool failed_ = false;
};

void BM_RelayWhole(benchmark::State& state) {
  base::LogCapture quiet;  // one log line per relayed request
  Relay relay;
  for (int i = 0; i < 20; ++i) relay.Whole(relay.DirectURL()), relay.Whole(relay.RelayURL());
  Samples direct, relayed;
  for (auto _ : state) {
    direct.Add(relay.Whole(relay.DirectURL()));
    const auto d = relay.Whole(relay.RelayURL());
    relayed.Add(d);
    state.SetIterationTime(std::chrono::duration<double>(d).count());
    quiet.Clear();
  }
  if (relay.failed()) state.SkipWithError("a request failed");
  Report(state, "whole", direct, relayed);
}
BENCHMARK(BM_RelayWhole)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_RelayStream(benchmark::State& state) {
  base::LogCapture quiet;
  Relay relay;
  Samples scratch1, scratch2;
  for (int i = 0; i < 5; ++i)
    relay.Stream(relay.DirectURL(), scratch1, scratch2),
        relay.Stream(relay.RelayURL(), scratch1, scratch2);
  Samples firstDirect, firstRelay, chunkDirect, chunkRelay;
  for (auto _ : state) {
    const auto start = Clock::now();
    relay.Stream(relay.DirectURL(), firstDirect, chunkDirect);
    relay.Stream(relay.RelayURL(), firstRelay, chunkRelay);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    quiet.Clear();
  }
  if (relay.failed()) state.SkipWithError("a stream failed");

  Report(state, "first_chunk", firstDirect, firstRelay);
  Report(state, "per_chunk", chunkDirect, chunkRelay);
}
BENCHMARK(BM_RelayStream)->Iterations(300)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
