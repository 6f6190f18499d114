#pragma once
// vlm::Provider: one model backend (an OpenAI-compatible service, Gemini or
// Ollama) behind the four operations every model call of the system uses.
// Implementations are immutable after construction and safe to call from any
// number of threads at once.
//
//   auto resp = provider->ChatCompletion(ctx, req);   // blocks until answered or ctx ends
//   auto stream = provider->ChatCompletionStream(ctx, req);

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/proxy.h"
#include "vlm/chat.h"
#include "vlm/chunk_stream.h"

namespace vlm {

class Provider {
 public:
  virtual ~Provider() = default;

  // The complete answer; an empty model in `req` means the provider's configured model.
  [[nodiscard]] virtual base::Result<ChatResponse> ChatCompletion(const base::Context& ctx,
                                                                  ChatRequest req) const = 0;
  // Either an error and no stream, or the stream, which the caller reads on its own thread.
  [[nodiscard]] virtual base::Result<std::unique_ptr<ChunkStream>> ChatCompletionStream(
      const base::Context& ctx, ChatRequest req) const = 0;
  // Releases what the provider holds.
  [[nodiscard]] virtual base::Result<void> Close() = 0;
  // The name of the configuration entry the provider was built from.
  virtual std::string Name() const = 0;
};

// Settings of a provider's HTTP client that tests and benchmarks change; absent
// values are the provider's own (its time limit, the process's proxy variables).
struct ClientSettings {
  std::optional<std::chrono::milliseconds> timeout{};
  std::optional<base::ProxyEnvironment> proxyEnvironment{};
};

// The next line of a streamed body (as base::HttpResponse::ReadLine gives it):
// nothing at the clean end, an error when reading fails.
using LineSource = std::function<base::Result<std::optional<std::string_view>>()>;

}  // namespace vlm
