/*
 * Turns display and window records into text and JSON; ordered_json keeps the keys in the order
 * written, so records serialize with their members in declared order.
 */
#include "capture/display_info.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

namespace capture {

std::string DisplayInfo::String() const {
  // Scale is shown with one decimal, so 2 prints as 2.0.
  return fmt::format("Display#{} {}x{} @{:.1f}x scale, {}Hz", ID, Width, Height, ScaleFactor,
                     RefreshRateHz);
}

nlohmann::ordered_json ToJSON(const DisplayInfo& info) {
  return {{"id", info.ID},
          {"width", info.Width},
          {"height", info.Height},
          {"scale_factor", info.ScaleFactor},
          {"refresh_rate_hz", info.RefreshRateHz}};
}

nlohmann::ordered_json ToJSON(const WindowInfo& window) {
  return {{"window_id", window.WindowID}, {"title", window.Title},   {"app_name", window.AppName},
          {"bundle_id", window.BundleID}, {"x", window.X},           {"y", window.Y},
          {"width", window.Width},        {"height", window.Height}, {"on_screen", window.OnScreen},
          {"layer", window.Layer}};
}

nlohmann::ordered_json ToJSON(std::span<const WindowInfo> windows) {
  // Starts from an explicit array so that no windows gives [] rather than null.
  auto list = nlohmann::ordered_json::array();
  for (const auto& w : windows) list.push_back(ToJSON(w));
  return list;
}

}  // namespace capture
