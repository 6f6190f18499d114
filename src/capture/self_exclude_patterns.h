#pragma once
// The title fragments that mark the system's own windows (the dashboard in a browser):
// a capture that showed them would film itself without end. Tested in this order on
// the lower-cased title.

#include <array>
#include <string_view>

namespace capture {

inline constexpr std::array<std::string_view, 5> selfExcludePatterns = {
    "pelko", "localhost:8090", "localhost:3090", "127.0.0.1:8090", "127.0.0.1:3090"};

}  // namespace capture
