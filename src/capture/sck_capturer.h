#pragma once
// The ScreenCaptureKit backend's factory.

#include <memory>

#include "base/error.h"
#include "capture/capturer.h"

namespace capture {

// Checks the Screen Recording permission and discovers the display; does not start streaming.
[[nodiscard]] base::Result<std::shared_ptr<Capturer>> NewSCKCapturer(CaptureConfig config);

}  // namespace capture
