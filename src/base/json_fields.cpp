/*
 * Forwards both parsers to Decode as ordered_json, so members keep their order and depth stays
 * bounded.
 */
#include "base/json_fields.h"

#include "base/json_decode.h"

namespace base::json {

base::Result<Json> Parse(std::string_view text) { return Decode<Json>(text); }

base::Result<Json> ParseFirst(std::string_view text) {
  // With firstValueOnly, trailing text is never examined, so it cannot cause an error.
  return Decode<Json>(text, {.firstValueOnly = true});
}

}  // namespace base::json
