/*
 * Turns a HeadlessScene into pixels and compares two scenes for partial redraws. Layout maps the
 * display's point coordinates onto the scene's pixel size and scales the dot, clock strip and
 * pointer with the vertical factor. Draw paints the background, then the windows back to front,
 * then the clock strip and the pointer, through a clipped Canvas. Differences uses the same Layout
 * to name the rectangles that changed between two scenes.
 */
#include "desktop/headless/headless_scene.h"

#include <algorithm>
#include <cmath>

#include "desktop/headless/canvas.h"

namespace desktop {
namespace {

// A stable colour for a window, neither too dark nor too light.
uint32_t WindowColour(uint32_t id) {
  // The product wraps modulo 2^32. Each channel takes 7 of its bits plus 0x50, so every channel
  // lies in 0x50..0xCF, and the same id always gives the same colour.
  uint32_t h = id * 2654435761u;
  auto c = [&](int shift) { return 0x50u + ((h >> shift) & 0x7F); };
  return c(24) << 16 | c(12) << 8 | c(4);
}

// Where a scene's parts lie in its pixels; the picture may be scaled to any size.
struct Layout {
  // Bounds of zero size give a scale of 1 instead of a division by zero. With 1440×900 bounds
  // drawn at 2880×1800, sx = sy = 2, so dot = 4, strip = 40 and pointer_size = 36 pixels.
  explicit Layout(const HeadlessScene& s)
      : scene(s),
        sx(s.bounds.width > 0 ? s.width / s.bounds.width : 1),
        sy(s.bounds.height > 0 ? s.height / s.bounds.height : 1),
        dot(std::max<int32_t>(1, static_cast<int32_t>(std::lround(2 * sy)))),
        strip(static_cast<int32_t>(std::lround(20 * sy))),
        pointer_size(static_cast<int32_t>(std::lround(18 * sy))) {}
  int32_t X(double v) const { return static_cast<int32_t>(std::lround((v - scene.bounds.x) * sx)); }
  int32_t Y(double v) const { return static_cast<int32_t>(std::lround((v - scene.bounds.y) * sy)); }
  Rect ClockStrip() const {
    return {0, double(scene.height - strip), double(scene.width), double(strip)};
  }
  Rect Pointer(Point p) const {
    // The width covers every row of the arrow drawn by Canvas::DrawPointer, none of which is wider
    // than pointer_size*2/3 + 1.
    return {double(X(p.x)), double(Y(p.y)), double(pointer_size * 2 / 3 + 1), double(pointer_size)};
  }

  const HeadlessScene& scene;
  double sx, sy;
  int32_t dot, strip, pointer_size;
};

}  // namespace

bool Included(const ContentFilter& f, const Window& w) {
  if (std::find(f.excepted_windows.begin(), f.excepted_windows.end(), w.id) !=
      f.excepted_windows.end())
    return false;
  // An excepted window is always hidden. Otherwise the window is shown when the included list is
  // empty or it has no owner. An owned window is shown only if its bundle_id matches an included
  // application.
  if (f.included_applications.empty() || !w.owner) return true;
  return std::any_of(f.included_applications.begin(), f.included_applications.end(),
                     [&](const Application& a) { return a.bundle_id == w.owner->bundle_id; });
}

void Draw(const HeadlessScene& scene, uint8_t* out, const Rect& clip) {
  Canvas canvas(out, scene.width, scene.height, static_cast<size_t>(scene.width) * 4);
  canvas.Clip(static_cast<int32_t>(clip.x), static_cast<int32_t>(clip.y),
              static_cast<int32_t>(clip.x + clip.width),
              static_cast<int32_t>(clip.y + clip.height));
  canvas.FillGradient(0x1F3A5F, 0x0B1526);
  const Layout at(scene);
  for (const auto& w : scene.windows) {
    int32_t x = at.X(w.frame.x), y = at.Y(w.frame.y);
    // Width and height come from converting both edges, so rounding cannot open gaps between
    // neighbouring frames.
    int32_t wd = at.X(w.frame.x + w.frame.width) - x, ht = at.Y(w.frame.y + w.frame.height) - y;
    canvas.FillRect(x, y, wd, ht, WindowColour(w.id));
    // The title bar is 22 points tall but never taller than the window.
    int32_t bar = std::min(ht, static_cast<int32_t>(std::lround(22 * at.sy)));
    canvas.FillRect(x, y, wd, bar, 0x2B2B2B);
    // The title starts 4 dots in, is centred vertically in the bar and is cut at the window's
    // right edge.
    canvas.DrawText(x + 4 * at.dot, y + (bar - 7 * at.dot) / 2, at.dot, w.title, 0xF0F0F0, x + wd);
  }
  // The clock strip along the bottom.
  const Rect strip = at.ClockStrip();
  canvas.FillRect(0, static_cast<int32_t>(strip.y), scene.width, at.strip, 0x101010);
  canvas.DrawText(4 * at.dot, static_cast<int32_t>(strip.y) + (at.strip - 7 * at.dot) / 2, at.dot,
                  scene.clock, 0x9FE870, scene.width);
  if (scene.pointer)
    canvas.DrawPointer(at.X(scene.pointer->x), at.Y(scene.pointer->y), at.pointer_size);
}

void DrawAll(const HeadlessScene& scene, uint8_t* out) {
  Draw(scene, out, {0, 0, double(scene.width), double(scene.height)});
}

std::optional<std::vector<Rect>> Differences(const HeadlessScene& before,
                                             const HeadlessScene& now) {
  // A change in size, display bounds or any window may change pixels anywhere, so nullopt asks for
  // a full redraw.
  if (before.width != now.width || before.height != now.height || before.bounds != now.bounds ||
      before.windows != now.windows)
    return std::nullopt;
  std::vector<Rect> out;
  // Past the check above, only the clock and the pointer can differ.
  if (before.clock != now.clock) out.push_back(Layout(now).ClockStrip());
  if (before.pointer != now.pointer) {
    // The old pointer's area is reported so it can be erased, and the new one so it can be drawn,
    // each in its own scene's layout.
    if (before.pointer) out.push_back(Layout(before).Pointer(*before.pointer));
    if (now.pointer) out.push_back(Layout(now).Pointer(*now.pointer));
  }
  return out;
}

}  // namespace desktop
