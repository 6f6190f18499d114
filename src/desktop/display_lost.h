#pragma once
// What happens when the display the desktop works on goes away for good (the X server
// ended or dropped us): the first report logs one line and calls the handler that the
// entry set, which ends the process in order. Later reports, from other threads or
// connections, do nothing. Thread-safe.

#include <functional>
#include <string_view>

namespace desktop {

// Sets what the first loss calls; a loss reported before is passed on at once.
void SetDisplayLostHandler(std::function<void()> handler);

// Reports that the connection to `display` is lost; returns after the handler did.
void ReportDisplayLost(std::string_view display);

}  // namespace desktop
