/*
 * Reads typed fields out of parsed JSON objects into caller-owned outputs, reporting a wrong type
 * as "cannot unmarshal <kind> into field <where>.<key> of type <type>". Every reader goes through
 * Member or find, so a missing key leaves its output untouched. An explicit null also leaves a
 * string, int or bool untouched, but resets a float and clears a string list. Every type error is
 * built by Mismatch, which names the JSON kind through TypeName.
 */
#include "vlm/json_fields.h"

#include <fmt/core.h>

#include <limits>

#include "base/json.h"
#include "base/json_decode.h"
#include "base/text.h"

namespace vlm::detail {
namespace {

// All three numeric kinds read as "number". Any kind not listed, null included, reads as "null".
const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

}  // namespace

base::Result<Json> ParseJSON(std::string_view text) { return base::json::Decode<Json>(text); }

// Unlike ParseJSON, this asks the decoder for the first value of the text only.
base::Result<Json> ParseFirstJSON(std::string_view text) {
  return base::json::Decode<Json>(text, {.firstValueOnly = true});
}

// Numbers also quote their value. For example, 3.5 at where "req", key "n", type "int64" gives
// "cannot unmarshal number 3.5 into field req.n of type int64". An empty key names the field by
// where alone.
base::Error Mismatch(const Json& value, std::string_view where, std::string_view key,
                     std::string_view type) {
  std::string what = TypeName(value);
  if (value.is_number()) what += " " + base::json::Dump(value);
  std::string field = key.empty() ? std::string(where) : fmt::format("{}.{}", where, key);
  return base::Errorf("cannot unmarshal {} into field {} of type {}", what, field, type);
}

// Lets callers skip a null record (false) and reject anything that is neither null nor an object.
base::Result<bool> IsRecord(const Json& v, std::string_view where, std::string_view key,
                            std::string_view type) {
  if (v.is_null()) return false;
  if (!v.is_object()) return base::Fail(Mismatch(v, where, key, type));
  return true;
}

// A null member counts as absent, so every reader using this keeps its output on null.
const Json* Member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Result<void> ReadString(const Json& obj, std::string_view key, std::string& out,
                              std::string_view where) {
  const Json* v = Member(obj, key);
  if (!v) return base::Ok();
  if (!v->is_string()) return base::Fail(Mismatch(*v, where, key, "string"));
  out = v->get_ref<const std::string&>();
  return base::Ok();
}

base::Result<void> ReadInt(const Json& obj, std::string_view key, std::int64_t& out,
                           std::string_view where) {
  const Json* v = Member(obj, key);
  if (!v) return base::Ok();
  // Unsigned values are accepted only up to the int64 maximum, so 9223372036854775808 fails.
  // Floats fail even when whole, such as 2.0.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
    return base::Ok();
  }
  if (v->is_number_unsigned() &&
      v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    return base::Ok();
  }
  return base::Fail(Mismatch(*v, where, key, "int64"));
}

base::Result<void> ReadFloat(const Json& obj, std::string_view key, std::optional<double>& out,
                             std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end()) return base::Ok();
  // Absent keeps the output, but an explicit null empties it.
  if (it->is_null()) {
    out.reset();
    return base::Ok();
  }
  if (!it->is_number()) return base::Fail(Mismatch(*it, where, key, "float64"));
  out = it->get<double>();
  return base::Ok();
}

base::Result<void> ReadBool(const Json& obj, std::string_view key, bool& out,
                            std::string_view where) {
  const Json* v = Member(obj, key);
  if (!v) return base::Ok();
  if (!v->is_boolean()) return base::Fail(Mismatch(*v, where, key, "bool"));
  out = v->get<bool>();
  return base::Ok();
}

base::Result<void> ReadStrings(const Json& obj, std::string_view key, std::vector<std::string>& out,
                               std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end()) return base::Ok();
  if (it->is_null()) {
    out.clear();
    return base::Ok();
  }
  if (!it->is_array()) return base::Fail(Mismatch(*it, where, key, "[]string"));
  // Items are gathered locally, so a bad item leaves out unchanged. Null items become empty
  // strings.
  std::vector<std::string> items;
  items.reserve(it->size());
  for (const auto& item : *it) {
    if (item.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!item.is_string()) return base::Fail(Mismatch(item, where, key, "string"));
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return base::Ok();
}

}  // namespace vlm::detail
