// Throughput of the two stream readers for typical ~100-byte chunks: one line in,
// one chunk out, pulled on the consumer's thread as a stream runs.
#include <benchmark/benchmark.h>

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

// Pulls every chunk of the lines through the stream, as the chat endpoint reads one.
template <typename Next>
void RunReader(benchmark::State& state, MemoryLines& lines, Next next) {
  for (auto _ : state) {
    vlm::ChunkStream stream([&next, src = lines.Source()] { return next(src); });
    while (auto c = stream.Next()) benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * kLines * static_cast<int64_t>(lines.Size()));
  state.counters["line_bytes"] = static_cast<double>(lines.Size());
}

void BM_SSEParse(benchmark::State& state) {
  MemoryLines lines(
      R"(data: {"id":"c-1","object":"chat.completion.chunk","created":1700000000,"model":"m",)"
      R"("choices":[{"index":0,"delta":{"content":"word"}}]})");
  vlm::OpenAIProvider::SSEState stream;
  RunReader(state, lines, [&](const vlm::LineSource& src) {
    return vlm::OpenAIProvider::nextSSEChunk(base::Context(), src, stream);
  });
}
BENCHMARK(BM_SSEParse)->UseRealTime();

void BM_NDJSONParse(benchmark::State& state) {
  MemoryLines lines(
      R"({"model":"llava","created_at":"2024-01-01T00:00:00Z","message":{"role":"assistant",)"
      R"("content":"word"},"done":false})");
  vlm::OllamaProvider::NDJSONState stream{.id = "ollama-stream-1", .model = "llava"};
  RunReader(state, lines, [&](const vlm::LineSource& src) {
    return vlm::OllamaProvider::nextNDJSONChunk(base::Context(), src, stream);
  });
}
BENCHMARK(BM_NDJSONParse)->UseRealTime();

// The whole road over loopback: a local service streams the lines, the provider
// reads and parses them as the caller pulls each chunk.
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
    while (auto c = (*stream)->Next()) ++n;
    if (n != kLines) state.SkipWithError("chunks lost");
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_SSEStreamOverLoopback)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
