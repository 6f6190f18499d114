#pragma once
// The dashboard page, compiled into the executable: files embedded by embed_files.cmake
// at build time, looked up by their path below src/api, and the route that serves the
// page at "/". Constant data and plain functions, thread-safe.
//
//   auto page = api::OpenEmbedded(api::dashboardFS(), "dashboard/index.html");
//   PELKO_RETURN_IF_ERROR(api::RegisterDashboard(mux));

#include <span>
#include <string_view>

#include "base/error.h"
#include "http/mux.h"

namespace api {

struct EmbeddedFile {
  std::string_view path;  // "dashboard/index.html"
  std::string_view content;
};

// The files of src/api/dashboard.
[[nodiscard]] std::span<const EmbeddedFile> dashboardFS();

// The content of `path` in `fs`; "open <path>: file does not exist" when it is not there.
[[nodiscard]] base::Result<std::string_view> OpenEmbedded(std::span<const EmbeddedFile> fs,
                                                          std::string_view path);

// Registers "/": dashboard/index.html without caching and with byte ranges for exactly
// "/", 404 "404 page not found" for every path no other route takes. Fails with
// "failed to load embedded dashboard: ..." when the page was not embedded.
[[nodiscard]] base::Result<void> RegisterDashboard(http::ServeMux& mux);

}  // namespace api
