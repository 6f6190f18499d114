// Per-request cost of the HTTP client against a local service, the connection
// reused: what every model call pays on top of the model itself.
#include <benchmark/benchmark.h>

#include "base/http_client.h"
#include "support/fake_model_service.h"

namespace {

void BM_HttpClientRequest(benchmark::State& state) {
  const std::string body(static_cast<size_t>(state.range(0)), 'x');
  testsupport::FakeModelService svc(testsupport::ReplyWith(200, R"({"ok":true})"));
  svc.SetRecording(false);
  base::HttpClient client({.timeout = std::chrono::seconds(10), .direct = true});
  const std::string url = svc.URL() + "/v1/chat/completions";
  for (auto _ : state) {
    auto req = base::HttpRequest::New("POST", url, body);
    req->SetHeader("Content-Type", "application/json");
    auto resp = client.Do(base::Context(), *std::move(req));
    std::string out;
    if (!resp || !(*resp)->ReadAll(out)) {
      state.SkipWithError("request failed");
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  state.counters["connections"] = svc.Connections();
}
BENCHMARK(BM_HttpClientRequest)
    ->Arg(200)
    ->Arg(200 << 10)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
