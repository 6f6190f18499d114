#include "mcp/args.h"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/raw_json.h"

namespace mcp {
namespace {

namespace raw = base::json;

// How the reader names a value it cannot put into a field.
std::string Describe(std::string_view value) {
  const raw::JSONKind kind = raw::KindOf(value);
  if (kind == raw::JSONKind::kNumber) return "number " + std::string(value);
  return std::string(raw::KindName(kind));
}

// A whole number written without fraction or exponent.
std::optional<std::int64_t> WholeNumber(std::string_view text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

base::Result<Args> Args::Parse(std::string_view text, std::string_view record) {
  auto value = raw::WholeJSONValue(text);
  if (!value) return base::Fail(value.error());
  const raw::JSONKind kind = raw::KindOf(*value);
  if (kind == raw::JSONKind::kNull) return Args(std::string(record), {});
  if (kind != raw::JSONKind::kObject)
    return base::Fail(base::Errorf("cannot unmarshal {} into {}", raw::KindName(kind), record));
  std::vector<Member> members;
  for (auto& m : raw::JSONMembers(*value)) members.push_back({std::move(m.key), m.value});
  return Args(std::string(record), std::move(members));
}

std::optional<std::string_view> Args::Raw(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (it->key == key) return it->value;
  return std::nullopt;
}

std::optional<std::string_view> Args::value(std::string_view key) const {
  auto v = Raw(key);
  if (v && raw::KindOf(*v) == raw::JSONKind::kNull) return std::nullopt;
  return v;
}

base::Error Args::mismatch(std::string_view value, std::string_view key,
                           std::string_view type) const {
  return base::Errorf("cannot unmarshal {} into field {}.{} of type {}", Describe(value), record_,
                      key, type);
}

base::Result<void> Args::String(std::string_view key, std::string& out) const {
  const auto v = value(key);
  if (!v) return base::Ok();
  if (raw::KindOf(*v) != raw::JSONKind::kString) return base::Fail(mismatch(*v, key, "string"));
  // Checked already: it parses.
  out = nlohmann::json::parse(*v, nullptr, /*allow_exceptions=*/false).get<std::string>();
  return base::Ok();
}

base::Result<void> Args::Bool(std::string_view key, bool& out) const {
  const auto v = value(key);
  if (!v) return base::Ok();
  if (raw::KindOf(*v) != raw::JSONKind::kBool) return base::Fail(mismatch(*v, key, "bool"));
  out = v->front() == 't';
  return base::Ok();
}

base::Result<void> Args::Float(std::string_view key, double& out) const {
  const auto v = value(key);
  if (!v) return base::Ok();
  if (raw::KindOf(*v) != raw::JSONKind::kNumber) return base::Fail(mismatch(*v, key, "float64"));
  const auto n = nlohmann::json::parse(*v, nullptr, /*allow_exceptions=*/false);
  out = n.get<double>();
  return base::Ok();
}

base::Result<void> Args::Int(std::string_view key, int& out) const {
  const auto v = value(key);
  if (!v) return base::Ok();
  const auto n = WholeNumber(*v);
  if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max())
    return base::Fail(mismatch(*v, key, "int"));
  out = static_cast<int>(*n);
  return base::Ok();
}

base::Result<void> Args::Uint16(std::string_view key, std::uint16_t& out) const {
  const auto v = value(key);
  if (!v) return base::Ok();
  const auto n = WholeNumber(*v);
  if (!n || *n < 0 || *n > 0xFFFF) return base::Fail(mismatch(*v, key, "uint16"));
  out = static_cast<std::uint16_t>(*n);
  return base::Ok();
}

base::Result<void> Args::Uint16s(std::string_view key, std::vector<std::uint16_t>& out) const {
  const auto v = value(key);
  if (!v) return base::Ok();
  if (raw::KindOf(*v) != raw::JSONKind::kArray) return base::Fail(mismatch(*v, key, "[]uint16"));
  std::vector<std::uint16_t> list;
  for (std::string_view e : raw::JSONElements(*v)) {
    const auto n = WholeNumber(e);
    if (!n || *n < 0 || *n > 0xFFFF) return base::Fail(mismatch(e, key, "uint16"));
    list.push_back(static_cast<std::uint16_t>(*n));
  }
  out = std::move(list);
  return base::Ok();
}

base::Result<void> Args::Int64s(std::string_view key, std::vector<std::int64_t>& out) const {
  const auto v = value(key);
  if (!v) return base::Ok();
  if (raw::KindOf(*v) != raw::JSONKind::kArray) return base::Fail(mismatch(*v, key, "[]int"));
  std::vector<std::int64_t> list;
  for (std::string_view e : raw::JSONElements(*v)) {
    const auto n = WholeNumber(e);
    if (!n) return base::Fail(mismatch(e, key, "int"));
    list.push_back(*n);
  }
  out = std::move(list);
  return base::Ok();
}

std::string CompactJSON(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '"') {
      const std::size_t start = i;
      for (++i; i < value.size() && value[i] != '"'; ++i)
        if (value[i] == '\\') ++i;
      out.append(value.substr(start, i - start + 1));
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out += c;
    }
  }
  return out;
}

}  // namespace mcp
