/*
 * Formats a frame for logs and builds the default capture settings.
 */
#include "capture/frame.h"

#include <fmt/core.h>

namespace capture {

std::string Frame::String() const {
  return fmt::format("Frame#{} {}x{}@{}ch ({} bytes)", FrameNo, Width, Height, Channels,
                     DataSize());
}

CaptureConfig DefaultConfig() {
  CaptureConfig config;
  // Copies the backend name into the string-typed CaptureBackend.
  config.Backend = CaptureBackend(BackendSCK);
  config.IncludeCursor = true;
  return config;
}

}  // namespace capture
