// Throughput of the two stream readers for typical ~100-byte chunks: one line in,
// one chunk out through the bounded queue to a consumer thread, as a stream runs.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/log.h"
#include "support/fake_model_service.h"
#include "vlm/ollama_provider.h"
#include "vlm/openai_provider.h"

namespace {

constexpr int kLines = 4096;

// A stream body held in memory, handed out line by line.
class MemoryLines {
 public:
  explicit MemoryLines(std::string line) : line_(std::move(line)) {}
  vlm::LineSource Source() {
    left_ = kLines;
    return [this]() -> base::Result<std::optional<std::string_view>> {
      if (left_-- == 0) return std::optional<std::string_view>();
      return std::optional<std::string_view>(line_);
    };
  }
  size_t Size() const { return line_.size(); }

 private:
  std::string line_;
  int left_ = 0;
};

// `consumer` false: the queue holds the whole batch and nobody waits on it, which
// measures the reader alone; true: a queue of 32 drained by a consumer thread, as
// a stream runs, which adds one thread hand-off per chunk.
template <typename Parse>
void RunReader(benchmark::State& state, MemoryLines& lines, Parse parse) {
  const bool consumer = state.range(0) != 0;
  for (auto _ : state) {
    vlm::ChunkStream::Queue queue(consumer ? 32 : kLines);
    std::jthread drain;
    if (consumer)
      drain = std::jthread([&] {
        while (auto c = queue.Receive()) benchmark::DoNotOptimize(c);
      });
    parse(lines.Source(), queue);
    queue.Close();
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * kLines * static_cast<int64_t>(lines.Size()));
  state.counters["line_bytes"] = static_cast<double>(lines.Size());
}

void BM_SSEParse(benchmark::State& state) {
  MemoryLines lines(
      R"(data: {"id":"c-1","object":"chat.completion.chunk","created":1700000000,"model":"m",)"
      R"("choices":[{"index":0,"delta":{"content":"word"}}]})");
  RunReader(state, lines, [](const vlm::LineSource& src, vlm::ChunkStream::Queue& q) {
    vlm::OpenAIProvider::parseSSEStream(base::Context(), src, q);
  });
}
BENCHMARK(BM_SSEParse)->ArgName("consumer")->Arg(0)->Arg(1)->UseRealTime();

void BM_NDJSONParse(benchmark::State& state) {
  MemoryLines lines(
      R"({"model":"llava","created_at":"2024-01-01T00:00:00Z","message":{"role":"assistant",)"
      R"("content":"word"},"done":false})");
  const std::string model = "llava";
  RunReader(state, lines, [&](const vlm::LineSource& src, vlm::ChunkStream::Queue& q) {
    vlm::OllamaProvider::parseNDJSONStream(base::Context(), src, q, model);
  });
}
BENCHMARK(BM_NDJSONParse)->ArgName("consumer")->Arg(0)->Arg(1)->UseRealTime();

// The whole road over loopback: a local service streams the lines, the provider
// reads, parses and queues them, the caller drains the stream.
void BM_SSEStreamOverLoopback(benchmark::State& state) {
  std::vector<std::string> lines(kLines, testsupport::OpenAIStreamLine("word"));
  lines.push_back("data: [DONE]");
  testsupport::FakeModelService svc(testsupport::StreamLines(lines));
  svc.SetRecording(false);
  auto provider = vlm::NewOpenAIProvider(
      vlm::ProviderConfig{.Name = "bench", .Type = "openai", .Endpoint = svc.URL(), .Model = "m"},
      vlm::ClientSettings{.proxyEnvironment = base::ProxyEnvironment{}});
  vlm::ChatRequest req;
  req.Messages.push_back({"user", "hi"});
  for (auto _ : state) {
    auto stream = provider->ChatCompletionStream(base::Context(), req);
    if (!stream) {
      state.SkipWithError(stream.error().what());
      return;
    }
    int n = 0;
    while (auto c = (*stream)->Receive()) ++n;
    if (n != kLines) state.SkipWithError("chunks lost");
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_SSEStreamOverLoopback)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
