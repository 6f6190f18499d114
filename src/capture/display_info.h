#pragma once
// capture::DisplayInfo and capture::WindowInfo: the captured display and its on-screen
// windows, as the capturer reports them and as the API sends them (JSON records with
// their members in declared order).

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>

namespace capture {

struct DisplayInfo {
  uint32_t ID = 0;
  int Width = 0;
  int Height = 0;
  double ScaleFactor = 0;
  int RefreshRateHz = 0;

  // "Display#1 1512x982 @2.0x scale, 120Hz".
  std::string String() const;
};

struct WindowInfo {
  uint32_t WindowID = 0;
  std::string Title;
  std::string AppName;
  std::string BundleID;
  int X = 0;
  int Y = 0;
  int Width = 0;
  int Height = 0;
  bool OnScreen = false;
  int Layer = 0;
};

// {"id","width","height","scale_factor","refresh_rate_hz"}.
[[nodiscard]] nlohmann::ordered_json ToJSON(const DisplayInfo& info);
// {"window_id","title","app_name","bundle_id","x","y","width","height","on_screen","layer"}.
[[nodiscard]] nlohmann::ordered_json ToJSON(const WindowInfo& window);
// A JSON array of window records, in the given order.
[[nodiscard]] nlohmann::ordered_json ToJSON(std::span<const WindowInfo> windows);

}  // namespace capture
