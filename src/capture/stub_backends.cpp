// TEMPORARY stand-in for the ScreenCaptureKit backend until it is built over the native code.
#include "capture/sck_capturer.h"

namespace capture {

base::Result<std::shared_ptr<Capturer>> NewSCKCapturer(CaptureConfig) {
  return base::Fail(base::Error("ScreenCaptureKit backend is not built yet"));
}

}  // namespace capture
