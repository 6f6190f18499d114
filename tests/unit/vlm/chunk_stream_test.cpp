#include "vlm/chunk_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "chat_test_helpers.h"
#include "support/fake_model_service.h"
#include "vlm/gemini_provider.h"
#include "vlm/ollama_provider.h"
#include "vlm/openai_provider.h"

namespace vlm {
namespace {

using namespace std::chrono_literals;
using testing::Ask;
using testing::Drain;
using testsupport::Exchange;
using testsupport::FakeModelService;

StreamChunk Text(std::string content) {
  StreamChunk c{.ID = "c"};
  c.Choices.emplace().push_back(StreamDelta{.Delta = {"", std::move(content)}});
  return c;
}

std::string Contents(const std::vector<StreamChunk>& chunks) {
  std::string out;
  for (const auto& c : chunks)
    out += c.Error ? "<" + c.Error->Text() + ">" : c.Choices->at(0).Delta.Content;
  return out;
}

// The stream over a scripted source: what Next gives, and how often the source is asked.
TEST(ChunkStreamTest, GivesTheChunksInOrderAndNothingAfterTheEndOrAnError) {
  struct Case {
    std::string what;
    std::vector<std::optional<StreamChunk>> script;
    std::string read;
    int asked;
  };
  const Case cases[] = {
      {"chunks, then the end", {Text("a"), Text("b"), std::nullopt, Text("late")}, "ab", 3},
      {"an error mid-stream is the last chunk",
       {Text("a"), StreamChunk{.Error = base::Error("reading: cut")}, Text("late")},
       "a<reading: cut>",
       2},
      {"no chunk at all", {std::nullopt, Text("late")}, "", 1},
  };
  for (const auto& c : cases) {
    int asked = 0;
    ChunkStream stream([&, script = c.script]() mutable {
      return asked < static_cast<int>(script.size()) ? script[asked++] : Text("past the script");
    });
    EXPECT_EQ(Contents(Drain(stream)), c.read) << c.what;
    EXPECT_FALSE(stream.Next()) << c.what;
    EXPECT_EQ(asked, c.asked) << c.what;
  }
}

// A Next that waits for the service gives up as soon as the stream's context ends, with the
// context's error as the last chunk, and the service sees the client go.
TEST(ChunkStreamTest, CancellationEndsAWaitingNextAndReleasesTheService) {
  base::Channel<bool> released(1);
  auto stallAfter = [&released](std::string head, std::string contentType) {
    return [&released, head, contentType](Exchange& ex) {
      ex.StartChunked(200, contentType);
      if (!head.empty()) ex.Send(head);
      (void)released.TrySend(ex.Stall());
    };
  };
  FakeModelService openai(
      stallAfter(testsupport::OpenAIStreamLine("first") + "\n\n", "text/event-stream"));
  FakeModelService ollama(
      stallAfter(testsupport::OllamaLine("first", false) + "\n", "application/x-ndjson"));
  FakeModelService gemini(stallAfter("", "application/json"));
  const ClientSettings direct{.proxyEnvironment = base::ProxyEnvironment{}};
  struct Case {
    std::string name;
    std::shared_ptr<Provider> provider;
    int before;  // chunks that arrive before the stall
  };
  const Case cases[] = {
      {"openai",
       NewOpenAIProvider({.Name = "o", .Type = "openai", .Endpoint = openai.URL(), .Model = "m"},
                         direct),
       1},
      {"ollama",
       NewOllamaProvider({.Name = "l", .Type = "ollama", .Endpoint = ollama.URL(), .Model = "m"},
                         direct),
       1},
      {"gemini",
       NewGeminiProvider(
           {.Name = "g", .Type = "gemini", .Endpoint = gemini.URL(), .APIKey = "k", .Model = "m"},
           direct),
       0},
  };
  for (const auto& c : cases) {
    base::Context ctx = base::Context::Background().WithCancel();
    auto stream = c.provider->ChatCompletionStream(ctx, Ask("hi"));
    ASSERT_TRUE(stream) << c.name << ": " << stream.error().Text();
    for (int i = 0; i < c.before; ++i) {
      auto chunk = (*stream)->Next();
      ASSERT_TRUE(chunk && !chunk->Error) << c.name;
    }
    std::jthread cancel([ctx] {
      std::this_thread::sleep_for(100ms);  // Next is waiting by then
      ctx.Cancel();
    });
    auto last = (*stream)->Next();
    ASSERT_TRUE(last && last->Error) << c.name;
    EXPECT_TRUE(last->Error->IsCanceled()) << c.name << ": " << last->Error->Text();
    EXPECT_FALSE((*stream)->Next()) << c.name;
    EXPECT_TRUE(released.ReceiveFor(5s).value_or(false)) << c.name;
  }
}

}  // namespace
}  // namespace vlm
