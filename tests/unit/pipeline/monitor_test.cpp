/*
 * Tests a monitor that, once per interval, takes a frame from a test capturer, sends it as a JPEG
 * with a fixed prompt to a provider, and records an observation holding the answer or the failure.
 * A scripted fake provider stands in for the model and records each request and how much time its
 * context had left. A Rig wires capturer, scaler, provider and monitor together, and its helper
 * polls Status until enough observations exist. The tests cover reading the interval from the
 * environment, what each check records and logs, local timestamp formatting, call deadlines and
 * cancellation by Stop, repeated Start and Stop calls, and the cap on kept observations.
 */
#include "pipeline/monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "imaging/scaler.h"
#include "test_capturer.h"
#include "vlm/chat_json.h"
#include "vlm/provider.h"

namespace pipeline {
namespace {

using namespace std::chrono_literals;

// A provider whose answer the test decides; it records each request and how long the
// caller's context gave it.
class FakeProvider final : public vlm::Provider {
 public:
  using Answer = std::function<base::Result<vlm::ChatResponse>(const base::Context&)>;
  explicit FakeProvider(Answer answer) : answer_(std::move(answer)) {}

  base::Result<vlm::ChatResponse> ChatCompletion(const base::Context& ctx,
                                                 vlm::ChatRequest req) const override {
    {
      // The monitor calls from its own thread while the test reads these vectors, so both are
      // appended under mu_; a budget is recorded only when the context carries a deadline, as the
      // time left on entry.
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(req));
      if (auto d = ctx.Deadline()) budgets_.push_back(*d - base::Context::Clock::now());
    }
    // Every waiter is woken so that AwaitCalls can check the new request count.
    cv_.notify_all();
    // The answer runs outside the lock, so an answer that blocks (as in StopCancelsAStalledCall)
    // does not hold up AwaitCalls or the accessors.
    return answer_(ctx);
  }
  base::Result<std::unique_ptr<vlm::ChunkStream>> ChatCompletionStream(
      const base::Context&, vlm::ChatRequest) const override {
    // Only ChatCompletion is scripted; a streaming call always returns an error.
    return base::Fail(base::Error("not used"));
  }
  base::Result<void> Close() override { return base::Ok(); }
  std::string Name() const override { return "fake"; }

  // There is no timeout: if the calls never come, this waits until ctest ends the test.
  void AwaitCalls(size_t n) const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return requests_.size() >= n; });
  }
  std::vector<vlm::ChatRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<base::Context::Clock::duration> budgets() const {
    std::lock_guard lock(mu_);
    return budgets_;
  }

 private:
  Answer answer_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // These are mutable because ChatCompletion is const in the Provider interface but still has to
  // record each call.
  mutable std::vector<vlm::ChatRequest> requests_;
  mutable std::vector<base::Context::Clock::duration> budgets_;
};

// Builds a response with one choice at index 0, whose assistant message carries the content as
// text or as parts.
vlm::ChatResponse Reply(vlm::MessageContent content) {
  vlm::ChatResponse r;
  r.Choices.push_back(
      {.Index = 0, .Message = {"assistant", std::move(content)}, .FinishReason = ""});
  return r;
}

// The text is captured by value, so the answer stays valid after Says returns.
FakeProvider::Answer Says(std::string text) {
  return [text](const base::Context&) -> base::Result<vlm::ChatResponse> { return Reply(text); };
}

struct Rig {
  // Members are declared so that log, capturer, scaler and provider are all constructed before
  // monitor, which is built from them; log comes first so it also captures what the monitor's
  // constructor logs.
  explicit Rig(FakeProvider::Answer answer, std::chrono::nanoseconds interval = 5ms)
      : provider(std::make_shared<FakeProvider>(std::move(answer))),
        monitor(capturer, &scaler, provider, interval) {}

  // Waits until `n` checks have ended (ctest bounds the wait).
  MonitorStatus AwaitObservations(size_t n) const {
    for (;;) {
      MonitorStatus s = monitor.Status();
      if (s.Observations.size() >= n) return s;
      std::this_thread::sleep_for(1ms);
    }
  }

  base::LogCapture log;
  std::shared_ptr<capture::testing::TestCapturer> capturer =
      std::make_shared<capture::testing::TestCapturer>();
  imaging::Scaler scaler{1024, 50, 80};
  std::shared_ptr<FakeProvider> provider;
  Monitor monitor;
};

// Only a positive decimal that fits is used, with an optional plus sign; an empty value, zero, a
// negative number, letters, trailing characters or an overflowing value all fall back to 30s.
TEST(Monitor, IntervalFromTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    std::chrono::seconds want;
  } cases[] = {{nullptr, 30s}, {"", 30s},    {"0", 30s},
               {"-5", 30s},    {"abc", 30s}, {"4x", 30s},
               {"45", 45s},    {"+7", 7s},   {"99999999999999999999", 30s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      setenv("VLM_MONITOR_INTERVAL_SEC", c.value, 1);
    } else {
      unsetenv("VLM_MONITOR_INTERVAL_SEC");
    }
    EXPECT_EQ(MonitorIntervalFromEnv(), c.want);
  }
  // The variable is set only around NewMonitor, which reads it at construction; a null scaler and
  // provider are enough to read the status.
  setenv("VLM_MONITOR_INTERVAL_SEC", "45", 1);
  base::LogCapture log;
  auto monitor = NewMonitor(std::make_shared<capture::testing::TestCapturer>(), nullptr, nullptr);
  unsetenv("VLM_MONITOR_INTERVAL_SEC");
  EXPECT_TRUE(log.Contains("[Monitor] VLM screen monitor initialized (interval=45s)"));
  EXPECT_EQ(monitor->Status().IntervalSec, 45);
  EXPECT_EQ(base::json::Dump(ToJSON(monitor->Status())),
            R"({"running":false,"interval_sec":45,"total_checks":0,"total_errors":0,)"
            R"("observations":[]})");
}

TEST(Monitor, ChecksRecordAnswersAndFailures) {
  // This counts model calls only: checks that run before any frame exists never reach the
  // provider, so case 1 is always the first real call.
  int calls = 0;
  Rig rig([&calls](const base::Context&) -> base::Result<vlm::ChatResponse> {
    switch (++calls) {
      case 1:
        return Reply("A terminal shows a build.");
      case 2:
        return base::Fail(base::Error("sending request: refused"));
      case 3:
        return Reply(std::vector<vlm::ContentPart>{vlm::TextPart("parts")});
      default:
        return Reply(std::string(100, 'x'));
    }
  });
  rig.monitor.Start();
  // Waiting for one observation before pushing a frame guarantees at least one "no frame
  // available" check, which the ASSERT_GE on first relies on.
  MonitorStatus s = rig.AwaitObservations(1);  // before any frame
  rig.capturer->Push(1);
  s = rig.AwaitObservations(6);
  rig.monitor.Stop();
  s = rig.monitor.Status();

  const auto& o = s.Observations;
  // Checks may have run before the frame arrived; the model was first asked at `first`.
  size_t first = 0;
  while (o[first].Error == "no frame available") {
    EXPECT_EQ(o[first].ImageSizeKB, 0);
    EXPECT_EQ(o[first].LatencyMs, 0);
    ++first;
  }
  ASSERT_GE(first, 1u);
  ASSERT_GE(o.size(), first + 4);
  EXPECT_EQ(o[first].Summary, "A terminal shows a build.");
  EXPECT_EQ(o[first].Error, "");
  EXPECT_EQ(o[first + 1].Error, "VLM call: sending request: refused");
  EXPECT_EQ(o[first + 1].Summary, "");
  EXPECT_EQ(o[first + 2].Summary, "");  // content that is not a text
  EXPECT_EQ(o[first + 2].Error, "");
  EXPECT_EQ(o[first + 3].Summary, std::string(100, 'x'));  // kept whole
  // Errors are every check that had no frame plus the one refused call; a reply made of parts and
  // a long text are not errors.
  EXPECT_EQ(s.TotalErrors, int64_t(first) + 1);
  EXPECT_EQ(s.TotalChecks, int64_t(o.size()));

  const std::string n = std::to_string(first + 1);
  // Check numbers include the checks that had no frame, so the first model call is check first +
  // 1.
  EXPECT_TRUE(rig.log.Contains("[Monitor] Check #" + n + ": 0KB image, "));
  EXPECT_TRUE(rig.log.Contains("latency, summary=\"A terminal shows a build.\""));
  EXPECT_TRUE(rig.log.Contains("latency, summary=\"\""));
  // The log cuts a summary to 80 characters plus "...", while the observation keeps all 100.
  EXPECT_TRUE(rig.log.Contains("latency, summary=\"" + std::string(80, 'x') + "...\""));
  EXPECT_FALSE(rig.log.Contains("refused"));  // a failed check writes no line

  // What the model was sent.
  const vlm::ChatRequest req = rig.provider->requests().front();
  EXPECT_TRUE(
      base::json::Dump(vlm::ToJSON(req))
          .starts_with(R"({"model":"","messages":[{"role":"user","content":[{"type":"text",)"
                       R"("text":"You are a desktop monitoring assistant. Briefly)"));
  const auto& parts = *req.Messages.at(0).Content.Parts();
  EXPECT_EQ(parts.at(0).Text, MonitorPrompt());
  EXPECT_TRUE(parts.at(1).ImageURL->URL.starts_with("data:image/jpeg;base64,/9j/"));
  EXPECT_EQ(req.MaxTokens, 512);
  EXPECT_EQ(req.Temperature, 0.1);

  // The JSON form of an observation: "error" only when there is one.
  auto ok = ToJSON(o[first]);
  EXPECT_FALSE(ok.contains("error"));
  EXPECT_EQ(ToJSON(o[first + 1])["error"], "VLM call: sending request: refused");
}

TEST(Monitor, ObservationTimestampsAreLocalRFC3339) {
  const char* oldTZ = std::getenv("TZ");
  const std::string saved = oldTZ ? oldTZ : "";
  // 1'700'000'000.1234 seconds: the fraction is printed to its last nonzero digit, and the third
  // case, which has none, prints no fraction.
  const auto t = std::chrono::system_clock::time_point(1'700'000'000'123'400'000ns);
  struct Case {
    const char* tz;
    std::chrono::system_clock::time_point t;
    const char* want;
  } cases[] = {
      {"UTC0", t, "2023-11-14T22:13:20.1234Z"},
      {"IST-5:30", t, "2023-11-15T03:43:20.1234+05:30"},
      {"EST5", std::chrono::system_clock::time_point(1'700'000'000s), "2023-11-14T17:13:20-05:00"}};
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    // tzset makes the C library read TZ again before local times are formatted; POSIX zone strings
    // give the offset with its sign inverted, so IST-5:30 is +05:30.
    tzset();
    EXPECT_EQ(ToJSON(MonitorObservation{.Timestamp = c.t,
                                        .Summary = "",
                                        .ImageSizeKB = 0,
                                        .LatencyMs = 0,
                                        .Error = ""})["timestamp"],
              c.want);
  }
  // Restores the caller's zone so that later tests are not affected.
  if (oldTZ) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// The deadline of a model call follows the interval; Stop cancels a call in progress.
TEST(Monitor, StopCancelsAStalledCall) {
  // Half the interval, clamped to 10..60 s: 30s gives 15s, 1s gives 10s, and 300s gives 60s.
  EXPECT_EQ(MonitorCallTimeout(30s), 15s);
  EXPECT_EQ(MonitorCallTimeout(1s), 10s);
  EXPECT_EQ(MonitorCallTimeout(300s), 60s);

  Rig rig([](const base::Context& ctx) -> base::Result<vlm::ChatResponse> {
    // This blocks until the context ends; after Stop, its error is the cancellation.
    ctx.Wait();  // a model that never answers
    return base::Fail(*ctx.Err());
  });
  rig.capturer->Push(1);
  rig.monitor.Start();
  // Waiting for the call makes sure Stop arrives while the call is still in progress.
  rig.provider->AwaitCalls(1);
  rig.monitor.Stop();

  const MonitorStatus s = rig.monitor.Status();
  EXPECT_FALSE(s.Running);
  ASSERT_EQ(s.Observations.size(), 1u);
  EXPECT_EQ(s.Observations[0].Error, "VLM call: context canceled");
  EXPECT_EQ(s.TotalErrors, 1);
  const auto budget = rig.provider->budgets().at(0);
  // The budget is measured when the call starts, so it is just under the 10 s timeout.
  EXPECT_GT(budget, 9s);  // 10 s for an interval this short
  EXPECT_LE(budget, 10s);
  EXPECT_EQ(rig.log.Lines().back(), "[Monitor] Stopped");
}

TEST(Monitor, StartStopAndIntervalChanges) {
  // With a 1h interval no check can run during this test, so only Start and Stop leave log lines.
  Rig rig(Says("ok"), 1h);
  rig.monitor.Stop();  // not running: nothing
  rig.monitor.Start();
  rig.monitor.Start();
  // A second Start while running and a Stop while stopped log nothing, as the four expected lines
  // show.
  rig.monitor.Stop();  // before the first interval has passed: no check
  rig.monitor.Start();
  rig.monitor.Stop();
  rig.monitor.Stop();
  MonitorStatus s = rig.monitor.Status();
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.TotalChecks, 0);
  EXPECT_EQ(
      rig.log.Lines(),
      (std::vector<std::string>{"[Monitor] Started periodic VLM monitoring", "[Monitor] Stopped",
                                "[Monitor] Started periodic VLM monitoring", "[Monitor] Stopped"}));

  rig.monitor.SetInterval(500ms);
  EXPECT_EQ(rig.log.Lines().back(), "[Monitor] Interval updated to 1s");
  EXPECT_EQ(rig.monitor.Status().IntervalSec, 1);
  // 90s is logged as 1m30s, while IntervalSec stays in whole seconds.
  rig.monitor.SetInterval(90s);
  EXPECT_EQ(rig.log.Lines().back(), "[Monitor] Interval updated to 1m30s");
  EXPECT_EQ(rig.monitor.Status().IntervalSec, 90);
}

TEST(Monitor, KeepsTheLastFiftyObservations) {
  Rig rig(Says("ok"), 1ms);
  rig.monitor.Start();
  rig.AwaitObservations(50);
  while (rig.monitor.Status().TotalChecks < 51) std::this_thread::sleep_for(1ms);
  rig.monitor.Stop();
  const MonitorStatus s = rig.monitor.Status();
  EXPECT_EQ(s.Observations.size(), MaxObservations);
  EXPECT_GE(s.TotalChecks, 51);
  // No frame is ever pushed, so every check fails with "no frame available".
  EXPECT_EQ(s.TotalErrors, s.TotalChecks);  // no frame was ever captured
}

}  // namespace
}  // namespace pipeline
