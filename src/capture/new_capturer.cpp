/*
 * Picks the backend named in the configuration, logs the choice, and hands back the concrete
 * capturer as a shared Capturer.
 */
#include "capture/new_capturer.h"

#include "base/log.h"
#include "capture/darwin_capturer.h"
#include "capture/sck_capturer.h"

namespace capture {
namespace {

base::Result<std::shared_ptr<Capturer>> newCoreGraphics(CaptureConfig config) {
  auto capturer = NewDarwinCapturer(std::move(config));
  // Passes the error on unchanged.
  if (!capturer) return base::Fail(std::move(capturer).error());
  return std::shared_ptr<Capturer>(*std::move(capturer));
}

}  // namespace

base::Result<std::shared_ptr<Capturer>> NewCapturer(CaptureConfig config) {
  if (config.Backend == BackendCG) {
    base::LogLine("[Capture] Backend: CoreGraphics (legacy)");
    return newCoreGraphics(std::move(config));
  }
  // config is copied here, not moved, because the CoreGraphics fallback still needs it.
  auto sck = NewSCKCapturer(config);
  if (!sck) {
    base::Logf("[Capture] ScreenCaptureKit init failed: {} — falling back to CoreGraphics",
               sck.error().Text());
    return newCoreGraphics(std::move(config));
  }
  base::LogLine("[Capture] Backend: ScreenCaptureKit");
  return std::shared_ptr<Capturer>(*std::move(sck));
}

}  // namespace capture
