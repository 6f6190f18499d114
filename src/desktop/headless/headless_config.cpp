/*
 * Parses a JSON object into a HeadlessConfig, starting from its defaults and overriding only the
 * keys present. Missing required keys and wrong types throw json exceptions. These are caught once
 * and returned as a failed Result, so no half-read config is returned. FillPixelSize runs last, so
 * the returned displays carry pixel sizes.
 */
#include "desktop/headless/headless_config.h"

#include <nlohmann/json.hpp>

namespace desktop {

void FillPixelSize(std::vector<Display>& displays) {
  for (auto& d : displays) {
    // The product is truncated, not rounded: 1000.5 points at scale 1 gives 1000. A value already
    // set is left alone.
    if (d.pixel_width == 0) d.pixel_width = static_cast<int32_t>(d.bounds.width * d.scale);
    if (d.pixel_height == 0) d.pixel_height = static_cast<int32_t>(d.bounds.height * d.scale);
  }
}

base::Result<HeadlessConfig> HeadlessConfigFromJSON(std::string_view text) {
  using nlohmann::json;
  HeadlessConfig config;
  try {
    json j = json::parse(text);
    if (!j.is_object()) return base::Fail(base::Error("PELKO_HEADLESS: not a JSON object"));
    if (j.contains("displays")) {
      // A "displays" key replaces the default display entirely instead of adding to it.
      config.displays.clear();
      uint32_t next_id = 1;
      for (const auto& d : j.at("displays")) {
        Display disp;
        // A display without "id" gets one more than the previous display's id. For example [{},
        // {"id":5}, {}] gives ids 1, 5 and 6.
        disp.id = d.value("id", next_id);
        next_id = disp.id + 1;
        // width and height are required, since at() throws when they are absent. x and y default
        // to 0.
        disp.bounds = {d.value("x", 0.0), d.value("y", 0.0), d.at("width").get<double>(),
                       d.at("height").get<double>()};
        disp.scale = d.value("scale", 1.0);
        disp.refresh_rate_hz = d.value("refresh_hz", 60.0);
        // Each pixel side is capped at 16384, checked on bounds × scale. For example 8192 points
        // at scale 2 passes, while 8193 fails.
        if (disp.bounds.width <= 0 || disp.bounds.height <= 0 || disp.scale <= 0 ||
            disp.bounds.width * disp.scale > 16384 || disp.bounds.height * disp.scale > 16384)
          return base::Fail(base::Error("PELKO_HEADLESS: display size out of range"));
        config.displays.push_back(disp);
      }
      // An empty array fails, while an absent key keeps the default display.
      if (config.displays.empty())
        return base::Fail(base::Error("PELKO_HEADLESS: at least one display is needed"));
    }
    for (const auto& w : j.value("windows", json::array())) {
      Window win;
      // A window's id is required. Everything else has a default, including a 400×300 frame at the
      // origin.
      win.id = w.at("id").get<uint32_t>();
      win.title = w.value("title", "");
      win.frame = {w.value("x", 0.0), w.value("y", 0.0), w.value("width", 400.0),
                   w.value("height", 300.0)};
      win.on_screen = w.value("on_screen", true);
      win.layer = w.value("layer", 0);
      // An owner is set only when "app" or "bundle_id" is given; a "pid" alone is ignored.
      if (w.contains("app") || w.contains("bundle_id"))
        win.owner = Application{w.value("app", ""), w.value("bundle_id", ""), w.value("pid", 0)};
      config.windows.push_back(std::move(win));
    }
    config.screen_capture_granted = j.value("screen_capture", true);
    config.accessibility_granted = j.value("accessibility", true);
    config.stream_stop_delay = std::chrono::milliseconds(j.value("stream_stop_delay_ms", 0));
  } catch (const json::exception& e) {
    return base::Fail(base::Errorf("PELKO_HEADLESS: {}", e.what()));
  }
  FillPixelSize(config.displays);
  return config;
}

}  // namespace desktop
