#pragma once
// input::ActionRiskLevel: how dangerous an action is judged to be. Records carry
// the integer; log lines and error texts show its text.

#include <string_view>

namespace input {

enum ActionRiskLevel : int {
  RiskLow = 0,
  RiskMedium = 1,
  RiskHigh = 2,
};

// "low", "medium", "high"; any other value "unknown".
[[nodiscard]] constexpr std::string_view String(ActionRiskLevel level) {
  switch (level) {
    case RiskLow:
      return "low";
    case RiskMedium:
      return "medium";
    case RiskHigh:
      return "high";
  }
  return "unknown";
}

}  // namespace input
