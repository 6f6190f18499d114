#pragma once
// The model routes: the OpenAI-compatible chat endpoint, the model health route and the
// provider configuration API, thin handlers over the model router, which guards its own
// state. The router must outlive the serving. Thread-safe.
//
//   api::registerModelRoutes(mux, *router);

#include <string_view>

#include "http/http.h"

namespace vlm {
class Router;
}

namespace http {
class ServeMux;
}

namespace api {

// "/v1/chat/completions", "/api/vlm/health", "/api/config/providers" and the entry paths
// below it.
void registerModelRoutes(http::ServeMux& mux, vlm::Router& router);

namespace detail {
// "/api/config/providers" and the entry paths below it.
void registerProviderRoutes(http::ServeMux& mux, vlm::Router& router);
// The plain-text error reply of the model routes: {"error": text} and a newline,
// the text escaped as a JSON string.
void writeModelError(http::ResponseWriter& w, int status, std::string_view text);
}  // namespace detail

}  // namespace api
