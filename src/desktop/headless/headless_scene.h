#pragma once
// desktop::HeadlessScene: what the headless desktop's picture of a display shows, and its
// drawing: the background, the windows with their titles, the clock strip and the pointer,
// all of it or only a part, and where two scenes differ, so that a stream redraws only that.
// Plain values and functions; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/content.h"
#include "desktop/geometry.h"
#include "desktop/stream.h"

namespace desktop {

// What the picture of a display shows: two equal scenes are the same pixels.
struct HeadlessScene {
  struct Shown {
    uint32_t id = 0;
    Rect frame{};
    std::string title{};
    friend bool operator==(const Shown&, const Shown&) = default;
  };
  int32_t width = 0;
  int32_t height = 0;
  Rect bounds{};                   // of the display, in points
  std::vector<Shown> windows{};    // back to front
  std::optional<Point> pointer{};  // when drawn
  std::string clock{};
  friend bool operator==(const HeadlessScene&, const HeadlessScene&) = default;
};

// Whether a stream with `filter` shows window `w`.
[[nodiscard]] bool Included(const ContentFilter& filter, const Window& w);

// Draws the part of `scene` inside `clip` (whole pixels) into `out`, rows width × 4 apart.
void Draw(const HeadlessScene& scene, uint8_t* out, const Rect& clip);
void DrawAll(const HeadlessScene& scene, uint8_t* out);

// Where `now` differs from `before`; nothing when it may differ everywhere.
[[nodiscard]] std::optional<std::vector<Rect>> Differences(const HeadlessScene& before,
                                                           const HeadlessScene& now);

}  // namespace desktop
