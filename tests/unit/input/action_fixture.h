#pragma once
// Actions against a headless desktop: it is the process desktop for the test,
// and the input controller over it records its pauses instead of sleeping, so
// what an action did is exactly the desktop's event record. Thread-safe, for
// handlers that run on server threads.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop/headless/headless_desktop.h"
#include "input/darwin_input_controller.h"
#include "input/guardrails.h"
#include "input/pacing.h"

namespace input::testing {

// Random numbers without chance: paths run straight and typing pauses 40 ms.
class MiddleRandom final : public input::RandomSource {
 public:
  double NextDouble() override { return 0.5; }
  int NextInt(int) override { return 0; }
};

// A display over the whole 32-bit coordinate range: the controller passes every place on
// as it is, and the desktop has no reason to bring one onto a screen.
inline desktop::Display WholeRangeDisplay() {
  constexpr double kMin = std::numeric_limits<int32_t>::min();
  return desktop::Display{
      .id = 1, .bounds = {kMin, kMin, -2 * kMin, -2 * kMin}, .pixel_width = 64, .pixel_height = 64};
}

class ActionFixture : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = desktop::Install(desktop_); }
  void TearDown() override { desktop::Install(previous_); }

  // Posted events, one line each ("LeftMouseDown 100,200", "KeyDown 0 'h'"),
  // with the pauses between them ("sleep 50ms").
  std::vector<std::string> Timeline() const {
    std::lock_guard lock(mu_);
    const auto events = desktop_->Events();
    std::vector<std::string> out;
    std::size_t p = 0;
    for (std::size_t i = 0; i <= events.size(); ++i) {
      for (; p < pauses_.size() && pauses_[p].afterEvents == i; ++p)
        out.push_back(fmt::format("sleep {}ms", pauses_[p].duration.count()));
      if (i < events.size()) out.push_back(Describe(events[i].event));
    }
    return out;
  }

  // The text typed so far, as UTF-8.
  std::string Typed() const {
    std::string s;
    for (const auto& r : desktop_->Events())
      if (r.event.type == desktop::EventType::kKeyDown)
        for (char16_t u : r.event.unicode) s += static_cast<char>(u);  // ASCII in these tests
    return s;
  }

  std::vector<std::chrono::milliseconds> Pauses() const {
    std::lock_guard lock(mu_);
    std::vector<std::chrono::milliseconds> out;
    for (const auto& p : pauses_) out.push_back(p.duration);
    return out;
  }

  void Reset() {
    std::lock_guard lock(mu_);
    desktop_->ClearEvents();
    pauses_.clear();
  }

  static std::string Describe(const desktop::Event& e) {
    using desktop::EventType;
    switch (e.type) {
      case EventType::kKeyDown:
      case EventType::kKeyUp: {
        std::string s =
            fmt::format("{} {}", e.type == EventType::kKeyDown ? "KeyDown" : "KeyUp", e.key_code);
        if (!e.unicode.empty()) {
          s += " '";
          for (char16_t u : e.unicode) s += static_cast<char>(u);
          s += "'";
        }
        return s;
      }
      case EventType::kScrollWheel:
        return fmt::format("ScrollWheel {},{} w1={} w2={}", e.location.x, e.location.y, e.wheel1,
                           e.wheel2);
      default:
        break;
    }
    static constexpr std::pair<EventType, const char*> kNames[] = {
        {EventType::kLeftMouseDown, "LeftMouseDown"},   {EventType::kLeftMouseUp, "LeftMouseUp"},
        {EventType::kRightMouseDown, "RightMouseDown"}, {EventType::kRightMouseUp, "RightMouseUp"},
        {EventType::kOtherMouseDown, "OtherMouseDown"}, {EventType::kOtherMouseUp, "OtherMouseUp"},
        {EventType::kMouseMoved, "MouseMoved"},
    };
    const char* name = "Event";
    for (const auto& [type, n] : kNames)
      if (type == e.type) name = n;
    std::string s = fmt::format("{} {},{}", name, e.location.x, e.location.y);
    if (e.click_state != 0) s += fmt::format(" cs{}", e.click_state);
    return s;
  }

  std::shared_ptr<desktop::HeadlessDesktop> desktop_ = [] {
    desktop::HeadlessConfig config;
    config.displays = {WholeRangeDisplay()};
    return desktop::HeadlessDesktop::New(config);
  }();
  std::unique_ptr<input::ActionGuardrails> guardrails_ = input::NewActionGuardrails("");

 private:
  struct Pause {
    std::size_t afterEvents;
    std::chrono::milliseconds duration;
  };
  std::shared_ptr<desktop::Desktop> previous_;
  mutable std::mutex mu_;
  std::vector<Pause> pauses_;
  MiddleRandom random_;

 protected:
  input::DarwinInputController inputCtrl_{
      [this](const base::Context&, std::chrono::milliseconds d) {
        std::lock_guard lock(mu_);
        pauses_.push_back({desktop_->Events().size(), d});
      },
      random_};
};

}  // namespace input::testing
