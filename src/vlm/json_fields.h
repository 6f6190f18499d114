#pragma once
// Reading records out of decoded JSON the way Go's decoder fills a struct: a
// missing member or a null leaves the field as it is, unknown members are
// ignored, and a value of the wrong type (a fraction where an integer is due, a
// string where a list is due) is an error naming the field. Internal to vlm.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vlm::detail {

using Json = nlohmann::ordered_json;

// Parses a whole text as one JSON value. Bytes that are not valid UTF-8 are read
// as U+FFFD, as Go's decoder reads them.
[[nodiscard]] base::Result<Json> ParseJSON(std::string_view text);
// Parses the first JSON value of a text; what follows it is not looked at.
[[nodiscard]] base::Result<Json> ParseFirstJSON(std::string_view text);

// "cannot unmarshal string into field ChatRequest.stop of type []string"
[[nodiscard]] base::Error Mismatch(const Json& value, std::string_view where, std::string_view key,
                                   std::string_view type);

// Whether `v` can fill a record: an object, or null (which leaves it as it is).
// A wrong type fails with the record's name.
[[nodiscard]] base::Result<bool> IsRecord(const Json& v, std::string_view where,
                                          std::string_view key, std::string_view type);

// The member, or null when it is missing or JSON null.
[[nodiscard]] const Json* Member(const Json& obj, std::string_view key);

// Each fills `out` from member `key` of the object `obj`; `where` names the record for errors.
[[nodiscard]] base::Result<void> ReadString(const Json& obj, std::string_view key, std::string& out,
                                            std::string_view where);
[[nodiscard]] base::Result<void> ReadInt(const Json& obj, std::string_view key, std::int64_t& out,
                                         std::string_view where);
[[nodiscard]] base::Result<void> ReadFloat(const Json& obj, std::string_view key,
                                           std::optional<double>& out, std::string_view where);
[[nodiscard]] base::Result<void> ReadBool(const Json& obj, std::string_view key, bool& out,
                                          std::string_view where);
[[nodiscard]] base::Result<void> ReadStrings(const Json& obj, std::string_view key,
                                             std::vector<std::string>& out, std::string_view where);

}  // namespace vlm::detail
