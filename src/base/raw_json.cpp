#include "base/raw_json.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json_decode.h"

namespace base::json {
namespace {

using Json = nlohmann::json;

using base::json::ErrorText;

// Accepts every value; keeps the first syntax error.
class Checker final : public nlohmann::json_sax<Json> {
 public:
  std::string error;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = ErrorText(e);
    return false;
  }
};

base::Result<void> Check(std::string_view text) {
  Checker checker;
  if (!Json::sax_parse(text, &checker)) return base::Fail(base::Error(checker.error));
  return base::Ok();
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t SkipSpace(std::string_view t, std::size_t i) {
  while (i < t.size() && IsSpace(t[i])) ++i;
  return i;
}

// The end of the string that starts at t[i]; the end of `t` when it does not end.
std::size_t StringEnd(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// The end of the value that starts at t[i]: exact for valid JSON, and never past
// the end of `t` for anything else.
std::size_t ValueEnd(std::string_view t, std::size_t i) {
  if (i >= t.size()) return t.size();
  if (t[i] == '"') return StringEnd(t, i);
  if (t[i] == '{' || t[i] == '[') {
    std::size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = StringEnd(t, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return t.size();
  }
  constexpr std::string_view kStop = " \t\n\r,:[]{}\"";
  while (i < t.size() && kStop.find(t[i]) == std::string_view::npos) ++i;
  return i;
}

// Calls each(key, value) with the raw texts of every member of the checked object
// `value`, or each("", element) for every element of the checked array. Stays
// inside `value` and ends even for a text that was not checked.
template <typename Each>
void ForEachPart(std::string_view value, bool object, Each&& each) {
  const char close = object ? '}' : ']';
  std::size_t i = 1;
  while (true) {
    i = SkipSpace(value, i);
    if (i >= value.size() || value[i] == close) return;
    std::string_view key;
    if (object) {
      const std::size_t keyEnd = StringEnd(value, i);
      key = value.substr(i, keyEnd - i);
      i = SkipSpace(value, std::min(SkipSpace(value, keyEnd) + 1, value.size()));  // past the colon
    }
    const std::size_t end = ValueEnd(value, i);
    if (end == i) return;  // only in a text that was not checked
    each(key, value.substr(i, end - i));
    i = SkipSpace(value, end);
    if (i < value.size() && value[i] == ',') ++i;
  }
}

}  // namespace

base::Result<std::string_view> FirstJSONValue(std::string_view text) {
  const std::size_t start = SkipSpace(text, 0);
  const std::size_t end = ValueEnd(text, start);
  // The white space before the value stays, so that error positions count from
  // the start of the text.
  PELKO_RETURN_IF_ERROR(Check(text.substr(0, end)));
  return text.substr(start, end - start);
}

base::Result<std::string_view> WholeJSONValue(std::string_view text) {
  PELKO_RETURN_IF_ERROR(Check(text));
  const std::size_t start = SkipSpace(text, 0);
  return text.substr(start, ValueEnd(text, start) - start);
}

JSONKind KindOf(std::string_view value) {
  switch (value.empty() ? 'n' : value.front()) {
    case 'n':
      return JSONKind::kNull;
    case 't':
    case 'f':
      return JSONKind::kBool;
    case '"':
      return JSONKind::kString;
    case '[':
      return JSONKind::kArray;
    case '{':
      return JSONKind::kObject;
    default:
      return JSONKind::kNumber;
  }
}

std::string_view KindName(JSONKind kind) {
  switch (kind) {
    case JSONKind::kNull:
      return "null";
    case JSONKind::kBool:
      return "bool";
    case JSONKind::kNumber:
      return "number";
    case JSONKind::kString:
      return "string";
    case JSONKind::kArray:
      return "array";
    case JSONKind::kObject:
      return "object";
  }
  return "null";
}

std::vector<JSONMember> JSONMembers(std::string_view object) {
  std::vector<JSONMember> members;
  ForEachPart(object, true, [&](std::string_view key, std::string_view value) {
    std::string name;
    if (key.find('\\') == std::string_view::npos) {
      name = key.substr(1, key.size() - 2);
    } else {
      const Json decoded = Json::parse(key, nullptr, /*allow_exceptions=*/false);
      if (decoded.is_string()) name = decoded.get<std::string>();  // always, once checked
    }
    members.push_back({std::move(name), value});
  });
  return members;
}

std::vector<std::string_view> JSONElements(std::string_view array) {
  std::vector<std::string_view> elements;
  ForEachPart(array, false,
              [&](std::string_view, std::string_view value) { elements.push_back(value); });
  return elements;
}

std::size_t CountJSONElements(std::string_view array) {
  std::size_t n = 0;
  ForEachPart(array, false, [&](std::string_view, std::string_view) { ++n; });
  return n;
}

}  // namespace base::json
