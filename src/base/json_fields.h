#pragma once
// The one strict reader of records out of decoded JSON, shared by every part that
// reads JSON it did not write (action parameters, the guardrails, provider
// answers and configuration, the accessibility bridge, model answers):
//
// - member names match exactly (case matters);
// - a repeated member: the last one wins (as the parser keeps it);
// - a missing member or a null leaves the field as it is; unknown members are ignored;
// - an integer field takes whole numbers only, within the field's range: a
//   fraction (1.5, and also 1.0 or 1e3, which JSON writes as fractions) or a
//   value out of range is an error, never rounded or wrapped;
// - a value of the wrong type is an error naming the field, in Go's words:
//   "cannot unmarshal number 1.5 into field ClickParams.x of type int".
//
//   auto v = base::json::Parse(R"({"x":100,"label":"OK"})");
//   int x = 0;
//   std::string label;
//   PELKO_RETURN_IF_ERROR(base::json::ReadInt(*v, "x", x, "ClickParams"));
//   PELKO_RETURN_IF_ERROR(base::json::ReadString(*v, "label", label, "ClickParams"));
//
// Each reader takes nlohmann::json or nlohmann::ordered_json alike. Plain
// functions, thread-safe.

#include <concepts>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace base::json {

// The value Parse and ParseFirst give: objects keep their member order.
using Json = nlohmann::ordered_json;

// Parses a whole text as one JSON value. Bytes that are not valid UTF-8 are read
// as U+FFFD, as Go's decoder reads them. The error is the parser's reason
// ("parse error at line 1, column 1: ...").
[[nodiscard]] base::Result<nlohmann::ordered_json> Parse(std::string_view text);
// Parses the first JSON value of a text; what follows it is not looked at.
[[nodiscard]] base::Result<nlohmann::ordered_json> ParseFirst(std::string_view text);

// A value as the error texts name it: "string", "bool", "array", "object",
// "null", or "number 1.5" with the number's text.
template <typename J>
[[nodiscard]] std::string Describe(const J& v) {
  switch (v.type()) {
    case J::value_t::number_integer:
    case J::value_t::number_unsigned:
    case J::value_t::number_float:
      return "number " + Dump(v);
    case J::value_t::string:
      return "string";
    case J::value_t::boolean:
      return "bool";
    case J::value_t::array:
      return "array";
    case J::value_t::object:
      return "object";
    default:
      return "null";
  }
}

// "cannot unmarshal string into field ChatRequest.stop of type []string"; an
// empty `key` names the record `where` alone.
template <typename J>
[[nodiscard]] base::Error Mismatch(const J& value, std::string_view where, std::string_view key,
                                   std::string_view type) {
  std::string field(where);
  if (!key.empty()) {
    field += '.';
    field += key;
  }
  return base::Errorf("cannot unmarshal {} into field {} of type {}", Describe(value), field, type);
}

// Whether `v` can fill a record: an object (true), or null (false: it leaves the
// record as it is). Another type fails with the record's name.
template <typename J>
[[nodiscard]] base::Result<bool> IsRecord(const J& v, std::string_view where, std::string_view key,
                                          std::string_view type) {
  if (v.is_null()) return false;
  if (!v.is_object()) return base::Fail(Mismatch(v, where, key, type));
  return true;
}

// The member `key` of the object `obj` (found by exact name), or null when it
// is missing or JSON null.
template <typename J>
[[nodiscard]] const J* Member(const J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

namespace detail {

// Go's name of the integer type, for the error texts: int, int64, uint16, ...
template <std::integral T>
constexpr std::string_view IntTypeName() {
  if constexpr (std::signed_integral<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    if constexpr (sizeof(T) == 2) return "int16";
    if constexpr (sizeof(T) == 4) return "int";
    if constexpr (sizeof(T) == 8) return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    if constexpr (sizeof(T) == 2) return "uint16";
    if constexpr (sizeof(T) == 4) return "uint32";
    if constexpr (sizeof(T) == 8) return "uint64";
  }
}

// `v` as a T when it is a whole number within T's range.
template <std::integral T, typename J>
std::optional<T> WholeNumber(const J& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.template get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
  } else if (v.is_number_integer()) {
    const auto s = v.template get<std::int64_t>();
    if constexpr (std::signed_integral<T>) {
      if (s >= std::numeric_limits<T>::min() && s <= std::numeric_limits<T>::max())
        return static_cast<T>(s);
    } else {
      if (s >= 0 && static_cast<std::uint64_t>(s) <= std::numeric_limits<T>::max())
        return static_cast<T>(s);
    }
  }
  return std::nullopt;
}

}  // namespace detail

// Each fills `out` from the member `key` of the object `obj`; `where` names the
// record in the error texts.

template <typename J>
[[nodiscard]] base::Result<void> ReadString(const J& obj, std::string_view key, std::string& out,
                                            std::string_view where) {
  const J* v = Member(obj, key);
  if (!v) return base::Ok();
  if (!v->is_string()) return base::Fail(Mismatch(*v, where, key, "string"));
  out = v->template get_ref<const std::string&>();
  return base::Ok();
}

// A whole number within the range of T.
template <typename J, std::integral T>
requires(!std::same_as<T, bool>)
    [[nodiscard]] base::Result<void> ReadInt(const J& obj, std::string_view key, T& out,
                                             std::string_view where) {
  const J* v = Member(obj, key);
  if (!v) return base::Ok();
  const auto n = detail::WholeNumber<T>(*v);
  if (!n) return base::Fail(Mismatch(*v, where, key, detail::IntTypeName<T>()));
  out = *n;
  return base::Ok();
}

// Any number; a null empties `out`.
template <typename J>
[[nodiscard]] base::Result<void> ReadFloat(const J& obj, std::string_view key,
                                           std::optional<double>& out, std::string_view where) {
  if (!obj.is_object()) return base::Ok();
  const auto it = obj.find(key);
  if (it == obj.end()) return base::Ok();
  if (it->is_null()) {
    out.reset();
    return base::Ok();
  }
  if (!it->is_number()) return base::Fail(Mismatch(*it, where, key, "float64"));
  out = it->template get<double>();
  return base::Ok();
}

template <typename J>
[[nodiscard]] base::Result<void> ReadBool(const J& obj, std::string_view key, bool& out,
                                          std::string_view where) {
  const J* v = Member(obj, key);
  if (!v) return base::Ok();
  if (!v->is_boolean()) return base::Fail(Mismatch(*v, where, key, "bool"));
  out = v->template get<bool>();
  return base::Ok();
}

// A list of texts; a null empties `out`, a null item reads as an empty text.
template <typename J>
[[nodiscard]] base::Result<void> ReadStrings(const J& obj, std::string_view key,
                                             std::vector<std::string>& out,
                                             std::string_view where) {
  if (!obj.is_object()) return base::Ok();
  const auto it = obj.find(key);
  if (it == obj.end()) return base::Ok();
  if (it->is_null()) {
    out.clear();
    return base::Ok();
  }
  if (!it->is_array()) return base::Fail(Mismatch(*it, where, key, "[]string"));
  std::vector<std::string> items;
  items.reserve(it->size());
  for (const auto& item : *it) {
    if (item.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!item.is_string()) return base::Fail(Mismatch(item, where, key, "string"));
    items.push_back(item.template get<std::string>());
  }
  out = std::move(items);
  return base::Ok();
}

// A list of whole numbers, each within the range of T; any other item, a null
// included, is an error. A missing member or a null leaves `out` as it is.
template <typename J, std::integral T>
requires(!std::same_as<T, bool>)
    [[nodiscard]] base::Result<void> ReadInts(const J& obj, std::string_view key,
                                              std::vector<T>& out, std::string_view where) {
  const J* v = Member(obj, key);
  if (!v) return base::Ok();
  if (!v->is_array())
    return base::Fail(Mismatch(*v, where, key, "[]" + std::string(detail::IntTypeName<T>())));
  std::vector<T> items;
  items.reserve(v->size());
  for (const auto& item : *v) {
    const auto n = detail::WholeNumber<T>(item);
    if (!n) return base::Fail(Mismatch(item, where, key, detail::IntTypeName<T>()));
    items.push_back(*n);
  }
  out = std::move(items);
  return base::Ok();
}

}  // namespace base::json
