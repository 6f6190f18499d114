#pragma once
// The focused application's elements read from the AT-SPI accessibility bus.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "desktop/accessibility.h"

namespace core {

// Elements of the focused application, roles mapped onto the sixteen element type
// names, boxes in screen pixels. The focused application is the one AT-SPI reports
// active, else the one whose process id is `focused_pid`. Nothing (and no error) when
// no accessibility bus answers.
[[nodiscard]] base::Result<std::vector<desktop::AXElement>> FocusedAppElements(
    std::optional<int32_t> focused_pid);

}  // namespace core
