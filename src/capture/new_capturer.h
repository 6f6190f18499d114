#pragma once
// capture::NewCapturer: builds the capturer the configuration names.

#include <memory>

#include "base/error.h"
#include "capture/capturer.h"

namespace capture {

// Exactly "cg" gives the CoreGraphics capturer; anything else ScreenCaptureKit, falling back
// to CoreGraphics when it cannot be set up. Each choice is logged. Not running.
[[nodiscard]] base::Result<std::shared_ptr<Capturer>> NewCapturer(CaptureConfig config);

}  // namespace capture
