#include "base/json_decode.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text.h"

namespace base::json {
namespace {

bool HasInvalidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto r = DecodeRune(s.substr(i));
    if (r.rune == U'\uFFFD' && r.size <= 1) return true;
    i += r.size;
  }
  return false;
}

// Builds the value from the reader's events. Members of an object are gathered
// in a list of their own, with a key index once the list is long, and become the
// object when it closes: a lookup per member stays cheap, and no member is
// copied when the list grows.
template <typename Json>
class Builder final : public nlohmann::json_sax<Json> {
 public:
  using Base = nlohmann::json_sax<Json>;
  using typename Base::binary_t;
  using typename Base::number_float_t;
  using typename Base::number_integer_t;
  using typename Base::number_unsigned_t;
  using typename Base::string_t;

  explicit Builder(std::size_t maxDepth) : maxDepth_(maxDepth) {}

  Json root;
  std::string error;

  bool null() override { return Add(Json(nullptr)); }
  bool boolean(bool v) override { return Add(Json(v)); }
  bool number_integer(number_integer_t v) override { return Add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Add(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Add(Json(v)); }
  bool string(string_t& v) override { return Add(Json(std::move(v))); }
  bool binary(binary_t& v) override { return Add(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return Open(true); }
  bool key(string_t& k) override {
    frames_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = ErrorText(e);
    return false;
  }

 private:
  static constexpr std::size_t kIndexFrom = 16;

  struct Frame {
    bool object = false;
    Json array;
    std::string key;
    std::vector<std::pair<std::string, Json>> members;
    std::unordered_map<std::string, std::size_t> index;
  };

  bool Open(bool object) {
    if (frames_.size() >= maxDepth_) {
      error = fmt::format("exceeded max depth of {}", maxDepth_);
      return false;
    }
    Frame& f = frames_.emplace_back();
    f.object = object;
    if (!object) f.array = Json::array();
    return true;
  }

  bool Close() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    if (!f.object) return Add(std::move(f.array));
    Json obj = Json::object();
    auto& map = obj.template get_ref<typename Json::object_t&>();
    if constexpr (requires { map.reserve(1); }) {
      map.reserve(f.members.size());
      for (auto& [k, v] : f.members) map.emplace_back(std::move(k), std::move(v));
    } else {
      for (auto& [k, v] : f.members) map.emplace(std::move(k), std::move(v));
    }
    return Add(std::move(obj));
  }

  bool Add(Json v) {
    if (frames_.empty()) {
      root = std::move(v);
      return true;
    }
    Frame& f = frames_.back();
    if (!f.object) {
      f.array.template get_ref<typename Json::array_t&>().push_back(std::move(v));
      return true;
    }
    if (auto i = Find(f); i < f.members.size()) {
      f.members[i].second = std::move(v);
      return true;
    }
    if (!f.index.empty() || f.members.size() + 1 == kIndexFrom) {
      if (f.index.empty()) {
        for (std::size_t i = 0; i < f.members.size(); ++i) f.index.emplace(f.members[i].first, i);
      }
      f.index.emplace(f.key, f.members.size());
    }
    f.members.emplace_back(std::move(f.key), std::move(v));
    return true;
  }

  // The place of the pending key among the members; their number when it is new.
  static std::size_t Find(const Frame& f) {
    if (!f.index.empty()) {
      const auto it = f.index.find(f.key);
      return it == f.index.end() ? f.members.size() : it->second;
    }
    for (std::size_t i = 0; i < f.members.size(); ++i) {
      if (f.members[i].first == f.key) return i;
    }
    return f.members.size();
  }

  const std::size_t maxDepth_;
  std::vector<Frame> frames_;
};

}  // namespace

std::string ErrorText(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    const auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

template <typename Json>
Result<Json> Decode(std::string_view text, DecodeOptions options) {
  std::string repaired;
  if (HasInvalidUTF8(text)) {
    repaired = ValidUTF8(text);
    text = repaired;
  }
  Builder<Json> builder(options.maxDepth);
  if (!Json::sax_parse(text, &builder, nlohmann::json::input_format_t::json,
                       /*strict=*/!options.firstValueOnly)) {
    return Fail(Error(std::move(builder.error)));
  }
  return std::move(builder.root);
}

template Result<nlohmann::json> Decode(std::string_view, DecodeOptions);
template Result<nlohmann::ordered_json> Decode(std::string_view, DecodeOptions);

}  // namespace base::json
