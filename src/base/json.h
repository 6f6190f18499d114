#pragma once
// The one JSON writer of the system: compact text as Go's encoding/json writes
// it, so that every reply, message and record reads the same. Thread-safe.
//
//   nlohmann::ordered_json r = {{"ok", true}, {"error", "a<b"}};
//   base::json::Dump(r)  // {"ok":true,"error":"a\u003cb"}
//
// - Objects keep the value's own member order: nlohmann::json is sorted by the
//   bytes of the keys, nlohmann::ordered_json keeps insertion order.
// - Strings and keys: \" \\ \n \r \t \b \f, other bytes below 0x20 as \u00XX,
//   < > & as \u003c \u003e \u0026, U+2028 and U+2029 escaped, each byte that is
//   not valid UTF-8 as \ufffd; everything else raw.
// - Numbers: integers in decimal; floats with the shortest digits that read
//   back to the same value, in exponent form below 1e-6 and from 1e21 on.
// - NaN and infinities have no JSON form and are written as null; so are binary
//   and discarded values, which the system never writes.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace base::json {

[[nodiscard]] std::string Dump(const nlohmann::json& value);
[[nodiscard]] std::string Dump(const nlohmann::ordered_json& value);
// The same text for a value the caller gives up: the text is allocated once, and the
// pages of each long string are given back to the system as it is written, so that a
// large value is not held whole beside its text.
[[nodiscard]] std::string DumpOwned(nlohmann::ordered_json value);

// Pieces of the same text appended to `out`, for a writer that writes a record straight
// from its fields instead of building a value first.
void AppendString(std::string& out, std::string_view s);
void AppendInteger(std::string& out, std::int64_t v);
void Append(std::string& out, const nlohmann::ordered_json& value);

}  // namespace base::json
