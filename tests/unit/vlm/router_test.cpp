#include "vlm/router.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "chat_test_helpers.h"

namespace vlm {
namespace {

using testing::Entry;

std::string ActiveName(const Router& r) {
  auto p = r.ActiveProvider();
  return p ? p->Name() : std::string("<none>");
}

TEST(RouterTest, BuildingKeepsTheProvidersItCanAndChoosesTheActiveOne) {
  struct Case {
    std::string what;
    std::vector<ProviderConfig> entries;
    std::string active;
    std::vector<std::string> logs;
  };
  const std::string url = "http://127.0.0.1:9";
  // Ollama and GEMINI register, so type matching ignores case. Among active entries the last one
  // built wins. When the only active entry fails, the remaining entry y is auto-selected. With
  // only an empty-type entry, no provider is built and the 503 warning is logged.
  const Case cases[] = {
      {"the last active entry wins",
       {Entry("a", "openai", url, true), Entry("b", "Ollama", url, true),
        Entry("c", "GEMINI", url)},
       "b",
       {"[VLM] Registered provider: a (type=openai, model=m-a)", "[VLM] Active provider: a",
        "[VLM] Registered provider: b (type=Ollama, model=m-b)", "[VLM] Active provider: b",
        "[VLM] Registered provider: c (type=GEMINI, model=m-c)"}},
      {"an active entry of unknown type is skipped",
       {Entry("x", "Llama", url, true), Entry("y", "openai", url)},
       "y",
       {"[VLM] Warning: failed to create provider \"x\": unknown provider type: Llama",
        "[VLM] Auto-selected active provider: y"}},
      {"nothing to build",
       {Entry("x", "", url, true)},
       "<none>",
       {"[VLM] Warning: no providers configured — VLM routes will return 503"}},
  };
  for (const auto& c : cases) {
    base::LogCapture logs;
    auto router = NewRouter(std::make_shared<VLMConfig>(c.entries));
    EXPECT_EQ(ActiveName(*router), c.active) << c.what;
    for (const auto& line : c.logs) EXPECT_TRUE(logs.Contains(line)) << c.what << ": " << line;
  }
  // createProvider reports an unrecognized type as an error naming that type.
  auto unknown = createProvider(Entry("z", "azure", url));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown provider type: azure");
}

}  // namespace
}  // namespace vlm
