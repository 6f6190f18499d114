#pragma once
// mcp::Args: the members of a JSON record read the way the tools and the engine read
// their input: the whole text must be one JSON value, an object or null (null has no
// members); a member that is missing or null leaves its field as it is; the last of
// repeated members counts; a value of the wrong type is an error naming the field.
// Values are decoded one member at a time from the raw text, so a deep or huge member
// that is never asked for costs one linear check and nothing more. Plain value.
//
//   auto args = mcp::Args::Parse(R"({"x":10,"y":"20"})", "clickArgs");
//   int x = 0;
//   args->Int("x", x);   // x == 10
//   args->Int("y", y);   // "cannot unmarshal string into field clickArgs.y of type int"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mcp {

class Args {
 public:
  // The members refer into `text`, which must outlive them.
  // Fails with the JSON reader's text for what is not JSON (an empty text included),
  // "cannot unmarshal <kind> into <record>" for a value that is not an object or null.
  [[nodiscard]] static base::Result<Args> Parse(std::string_view text, std::string_view record);
  static base::Result<Args> Parse(std::string&& text, std::string_view record) = delete;

  // The member's raw JSON text, or nothing when it is missing (a null is "null").
  [[nodiscard]] std::optional<std::string_view> Raw(std::string_view key) const;

  [[nodiscard]] base::Result<void> String(std::string_view key, std::string& out) const;
  [[nodiscard]] base::Result<void> Bool(std::string_view key, bool& out) const;
  [[nodiscard]] base::Result<void> Float(std::string_view key, double& out) const;
  // Whole numbers only: a fraction, an exponent or a value out of range is an error.
  [[nodiscard]] base::Result<void> Int(std::string_view key, int& out) const;
  [[nodiscard]] base::Result<void> Uint16(std::string_view key, std::uint16_t& out) const;
  // A list of whole numbers 0..65535.
  [[nodiscard]] base::Result<void> Uint16s(std::string_view key,
                                           std::vector<std::uint16_t>& out) const;
  [[nodiscard]] base::Result<void> Int64s(std::string_view key,
                                          std::vector<std::int64_t>& out) const;

 private:
  struct Member {
    std::string key;
    std::string_view value;
  };
  Args(std::string record, std::vector<Member> members)
      : record_(std::move(record)), members_(std::move(members)) {}
  // The member's raw value when it is present and not null.
  std::optional<std::string_view> value(std::string_view key) const;
  base::Error mismatch(std::string_view value, std::string_view key, std::string_view type) const;

  std::string record_;
  std::vector<Member> members_;
};

// The raw text of a checked JSON value with the white space between its tokens taken
// out; strings stay as they are.
[[nodiscard]] std::string CompactJSON(std::string_view value);

}  // namespace mcp
