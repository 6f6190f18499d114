#pragma once
// The X11 desktop: capture, windows, input and grants of one X display.

#include <memory>
#include <string_view>

#include "base/error.h"
#include "desktop/desktop.h"

namespace desktop {

// Connects to `display_name` (":99"); fails when it does not answer.
[[nodiscard]] base::Result<std::shared_ptr<Desktop>> NewX11Desktop(std::string_view display_name);

}  // namespace desktop
