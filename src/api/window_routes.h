#pragma once
// The window routes: list the windows on screen and choose which ones the capture leaves
// out of every frame. Each maps one method onto one capturer operation and answers JSON;
// they keep no state and rely on the capturer's own locking. Plain functions, thread-safe.
//
//   api::registerWindowRoutes(mux, *capturer);   // "/api/windows", "/api/windows/exclude",
//                                                // "/api/windows/exclude/app"

#include <cstdint>
#include <string>
#include <vector>

#include "capture/capturer.h"
#include "http/http.h"
#include "http/mux.h"

namespace api {

// The body of POST "/api/windows/exclude": {"window_ids":[...]}; missing means none.
struct excludeWindowsRequest {
  std::vector<uint32_t> WindowIDs;
};

// The body of POST "/api/windows/exclude/app": {"bundle_id":"..."}; missing means "".
struct excludeAppRequest {
  std::string BundleID;
};

// GET: {"count":N,"windows":[...]}.
void handleListWindows(capture::Capturer& capturer, const http::Request& r,
                       http::ResponseWriter& w);
// GET: the excluded ids; POST: exclude exactly the body's ids; DELETE: exclude none.
void handleWindowExclude(capture::Capturer& capturer, const http::Request& r,
                         http::ResponseWriter& w);
// POST: leave out every window of the body's application.
void handleExcludeApp(capture::Capturer& capturer, const http::Request& r, http::ResponseWriter& w);

// Registers the three routes; `capturer` must outlive `mux`.
void registerWindowRoutes(http::ServeMux& mux, capture::Capturer& capturer);

}  // namespace api
