#pragma once
// http::Headers: the header fields of one HTTP request or response, in the order
// they were added. Names compare without regard to case. Not thread-safe.
//
//   http::Headers h;
//   h.Set("Content-Type", "application/json");
//   h.Get("content-type")  // "application/json"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;
  using value_type = Field;
  using const_iterator = std::vector<Field>::const_iterator;

  // The first value of `name`, empty when there is none.
  [[nodiscard]] std::string_view Get(std::string_view name) const;
  [[nodiscard]] bool Has(std::string_view name) const;
  // Every value of `name`, in order.
  [[nodiscard]] std::vector<std::string_view> Values(std::string_view name) const;

  // Replaces every value of `name` with `value`, keeping the first one's place.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Room for `n` fields, so that adding them one by one does not move the ones before.
  void Reserve(std::size_t n) { fields_.reserve(n); }

  [[nodiscard]] auto begin() const { return fields_.begin(); }
  [[nodiscard]] auto end() const { return fields_.end(); }
  [[nodiscard]] std::size_t size() const { return fields_.size(); }
  [[nodiscard]] bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Whether the comma-separated header value holds `token` (case-insensitive),
// as "Connection: keep-alive, Upgrade" holds "upgrade".
[[nodiscard]] bool HasToken(std::string_view value, std::string_view token);

}  // namespace http
