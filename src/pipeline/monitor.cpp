#include "pipeline/monitor.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/time.h"
#include "capture/capturer.h"
#include "imaging/scaler.h"
#include "vlm/chat.h"
#include "vlm/provider.h"

namespace pipeline {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr size_t kLoggedSummaryBytes = 80;

nanoseconds capped(nanoseconds d) { return std::min<nanoseconds>(d, kMaxMonitorInterval); }

}  // namespace

nlohmann::ordered_json ToJSON(const MonitorObservation& o) {
  nlohmann::ordered_json j;
  j["timestamp"] = base::FormatRFC3339Nano(o.Timestamp);
  j["summary"] = o.Summary;
  j["image_size_kb"] = o.ImageSizeKB;
  j["latency_ms"] = o.LatencyMs;
  if (!o.Error.empty()) j["error"] = o.Error;
  return j;
}

nlohmann::ordered_json ToJSON(const MonitorStatus& s) {
  nlohmann::ordered_json observations = nlohmann::ordered_json::array();
  for (const auto& o : s.Observations) observations.push_back(ToJSON(o));
  nlohmann::ordered_json j;
  j["running"] = s.Running;
  j["interval_sec"] = s.IntervalSec;
  j["total_checks"] = s.TotalChecks;
  j["total_errors"] = s.TotalErrors;
  j["observations"] = std::move(observations);
  return j;
}

const std::string& MonitorPrompt() {
  static const std::string prompt =
      "You are a desktop monitoring assistant. Briefly describe what is currently visible on "
      "screen in 1-2 sentences. Focus on:\n"
      "- Which application is active\n"
      "- What the user appears to be doing\n"
      "- Any notable UI state (dialogs, errors, loading screens)\n"
      "\n"
      "Be concise. Example: \"VS Code is open with a Go file. The terminal panel shows a "
      "successful build output.\"";
  return prompt;
}

nanoseconds MonitorIntervalFromEnv() {
  const char* env = std::getenv("VLM_MONITOR_INTERVAL_SEC");
  if (env == nullptr) return DefaultMonitorInterval;
  const auto secs = base::Atoi(env);
  if (!secs || *secs <= 0) return DefaultMonitorInterval;
  return std::min<seconds>(seconds(*secs), kMaxMonitorInterval);
}

nanoseconds MonitorCallTimeout(nanoseconds interval) {
  return std::clamp<nanoseconds>(interval / 2, seconds(10), seconds(60));
}

Monitor::Monitor(std::shared_ptr<capture::Capturer> capturer, const imaging::Scaler* scaler,
                 std::shared_ptr<vlm::Provider> provider, nanoseconds interval)
    : capturer_(std::move(capturer)),
      scaler_(scaler),
      provider_(std::move(provider)),
      interval_(capped(interval).count()) {
  observations_.reserve(MaxObservations);
}

Monitor::~Monitor() { Stop(); }

void Monitor::Start() {
  std::lock_guard lock(lifecycleMu_);
  if (running_.exchange(true)) return;
  run_ = base::Context::Background().WithCancel();
  failed_ = false;
  auto loop = base::StartThread([this, run = run_] {
    // A loop that failed shows as not running; Stop still joins it.
    if (!base::RunGuarded("monitor", [&] { this->loop(run); })) failed_ = true;
  });
  if (!loop) {
    running_ = false;
    base::Logf("[Monitor] Not started: {}", loop.error().Text());
    return;
  }
  loop_ = *std::move(loop);
  base::LogLine("[Monitor] Started periodic VLM monitoring");
}

void Monitor::Stop() {
  std::lock_guard lock(lifecycleMu_);
  if (!running_.exchange(false)) return;
  run_.Cancel();
  loop_.join();
  base::LogLine("[Monitor] Stopped");
}

void Monitor::SetInterval(nanoseconds d) {
  const nanoseconds stored = std::clamp<nanoseconds>(d, seconds(1), kMaxMonitorInterval);
  interval_.store(stored.count());
  base::Logf("[Monitor] Interval updated to {}", base::FormatDuration(stored));
}

MonitorStatus Monitor::Status() const {
  MonitorStatus s;
  {
    std::shared_lock lock(mu_);
    s.Observations = observations_;
  }
  s.Running = running_.load() && !failed_.load();
  s.IntervalSec = interval_.load() / 1'000'000'000;
  s.TotalChecks = totalChecks_.load();
  s.TotalErrors = totalErrors_.load();
  return s;
}

void Monitor::loop(const base::Context& run) {
  while (!run.WaitFor(nanoseconds(interval_.load()))) checkOnce(run);
}

void Monitor::checkOnce(const base::Context& run) {
  const int64_t checkNo = ++totalChecks_;
  const auto start = std::chrono::steady_clock::now();
  MonitorObservation o;
  o.Timestamp = std::chrono::system_clock::now();
  auto fail = [&](std::string error) {
    o.Error = std::move(error);
    ++totalErrors_;
    addObservation(std::move(o));
  };

  const capture::FramePtr frame = capturer_->LatestFrame();
  if (!frame) return fail("no frame available");
  auto jpeg = scaler_->ForVLM(*frame);
  if (!jpeg) return fail("image encode: " + jpeg.error().Text());
  o.ImageSizeKB = static_cast<int64_t>(jpeg->size() / 1024);

  vlm::ChatRequest req;
  req.Messages.push_back(
      {"user", std::vector<vlm::ContentPart>{vlm::TextPart(MonitorPrompt()),
                                             vlm::ImagePart(vlm::JPEGDataURL(*jpeg))}});
  req.MaxTokens = 512;
  req.Temperature = 0.1;
  const base::Context call = run.WithTimeout(MonitorCallTimeout(nanoseconds(interval_.load())));
  auto resp = provider_->ChatCompletion(call, std::move(req));
  call.Cancel();  // releases the deadline's timer
  o.LatencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
  if (!resp) return fail("VLM call: " + resp.error().Text());

  if (!resp->Choices.empty()) {
    if (const std::string* text = resp->Choices.front().Message.Content.Text()) o.Summary = *text;
  }
  std::string logged = o.Summary;
  if (logged.size() > kLoggedSummaryBytes) {
    logged.resize(kLoggedSummaryBytes);
    logged += "...";
  }
  const int64_t sizeKB = o.ImageSizeKB;
  const int64_t latencyMs = o.LatencyMs;
  addObservation(std::move(o));
  base::Logf("[Monitor] Check #{}: {}KB image, {}ms latency, summary={}", checkNo, sizeKB,
             latencyMs, base::Quote(logged));
}

void Monitor::addObservation(MonitorObservation o) {
  std::unique_lock lock(mu_);
  if (observations_.size() >= MaxObservations) observations_.erase(observations_.begin());
  observations_.push_back(std::move(o));
}

std::shared_ptr<Monitor> NewMonitor(std::shared_ptr<capture::Capturer> capturer,
                                    const imaging::Scaler* scaler,
                                    std::shared_ptr<vlm::Provider> provider) {
  const nanoseconds interval = MonitorIntervalFromEnv();
  auto monitor =
      std::make_shared<Monitor>(std::move(capturer), scaler, std::move(provider), interval);
  base::Logf("[Monitor] VLM screen monitor initialized (interval={})",
             base::FormatDuration(interval));
  return monitor;
}

}  // namespace pipeline
