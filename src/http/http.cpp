/*
 * Parses rawQuery anew on each call and returns the first exact-name match.
 */
#include "http/http.h"

#include "http/url.h"

namespace http {

std::string Request::Query(std::string_view name) const {
  for (auto& [n, v] : ParseQuery(rawQuery))
    if (n == name) return v;
  return {};
}

}  // namespace http
