/*
 * Returns the value of the first query pair whose name matches, else empty.
 */
#include "api/http.h"

#include "api/url.h"

namespace api {

std::string Request::Query(std::string_view name) const {
  for (auto& [n, v] : ParseQuery(rawQuery))
    if (n == name) return v;
  return {};
}

}  // namespace api
