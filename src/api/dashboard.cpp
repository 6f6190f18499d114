#include "api/dashboard.h"

#include <string>

#include "http/replies.h"

namespace api {

base::Result<std::string_view> OpenEmbedded(std::span<const EmbeddedFile> fs,
                                            std::string_view path) {
  for (const auto& f : fs)
    if (f.path == path) return f.content;
  return base::Fail(base::Errorf("open {}: file does not exist", path));
}

base::Result<void> RegisterDashboard(http::ServeMux& mux) {
  auto page = OpenEmbedded(dashboardFS(), "dashboard/index.html");
  if (!page) return base::Fail(base::Wrap("failed to load embedded dashboard: ", page.error()));
  mux.Handle("/", http::PageHandler(std::string(*page)));
  return base::Ok();
}

}  // namespace api
