#include "base/json_decode.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/pages.h"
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
    frames_[depth_ - 1].key = std::move(k);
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

  // A closed frame stays in `frames_` with its lists emptied, so that the next object or
  // array at that depth fills them again without allocating.
  bool Open(bool object) {
    if (depth_ >= maxDepth_) {
      error = fmt::format("exceeded max depth of {}", maxDepth_);
      return false;
    }
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[depth_++];
    f.object = object;
    if (!object) f.array = Json::array();
    return true;
  }

  bool Close() {
    Frame& f = frames_[--depth_];
    if (!f.object) return Add(std::move(f.array));
    Json obj = Json::object();
    auto& map = obj.template get_ref<typename Json::object_t&>();
    if constexpr (requires { map.reserve(1); }) {
      map.reserve(f.members.size());
      for (auto& [k, v] : f.members) map.emplace_back(std::move(k), std::move(v));
    } else {
      for (auto& [k, v] : f.members) map.emplace(std::move(k), std::move(v));
    }
    f.members.clear();
    f.index.clear();
    return Add(std::move(obj));
  }

  bool Add(Json v) {
    if (depth_ == 0) {
      root = std::move(v);
      return true;
    }
    Frame& f = frames_[depth_ - 1];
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
    if (f.members.empty()) f.members.reserve(8);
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
  std::vector<Frame> frames_;  // the open ones are the first `depth_`
  std::size_t depth_ = 0;
};

// A reader for exactly the texts nlohmann's reader accepts, driving the same builder. It
// gives up on anything else (Read is false and the builder has no error), and the caller
// then runs nlohmann's reader for its error text. Unlike that reader's lexer, which holds
// every string twice while it reads it (the value and its raw text), it keeps no copy of
// a token. Given the text's own buffer, it gives back the pages it has read through.
template <typename Json>
class Reader {
 public:
  Reader(std::string_view text, char* owned, Builder<Json>& builder)
      : text_(text),
        p_(text.data()),
        end_(text.data() + text.size()),
        owned_(owned),
        builder_(builder) {}

  bool Read(bool firstValueOnly) {
    if (p_ < end_ && static_cast<unsigned char>(*p_) == 0xEF) {  // a byte order mark
      if (!std::string_view(p_, end_ - p_).starts_with("\xEF\xBB\xBF")) return false;
      p_ += 3;
    }
    if (!Value()) return false;
    if (firstValueOnly) return true;
    SkipSpace();
    return p_ == end_;
  }

  // Writes the given-back bytes again as plain bytes, for a second reader: the text then
  // reads as before up to where this reader stopped, and fails where it failed.
  void Refill() {
    for (const auto& [begin, end] : discarded_) std::fill(begin, end, 'A');
  }
  bool DiscardedAny() const { return !discarded_.empty(); }

 private:
  using string_t = typename Json::string_t;
  // Reading a long string goes in steps of this size, each one giving back what it read.
  static constexpr std::size_t kStep = 1 << 20;

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // Gives back the pages of the owned text inside [from, to) once there are enough of them.
  // Only plain string bytes are given back: they can be written again as any plain byte
  // without changing what the text means up to there (see Refill).
  void Discard(const char*& from, const char* to) {
    if (!owned_ || to - from < static_cast<std::ptrdiff_t>(kStep)) return;
    char* const begin = owned_ + (from - text_.data());
    char* const end = owned_ + (to - text_.data());
    DiscardPages(begin, end);
    discarded_.emplace_back(begin, end);
    from = to;
  }

  bool Value() {
    SkipSpace();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return Object();
      case '[':
        return Array();
      case '"': {
        string_t s;
        return String(s) && builder_.string(s);
      }
      case 't':
        return Literal("true") && builder_.boolean(true);
      case 'f':
        return Literal("false") && builder_.boolean(false);
      case 'n':
        return Literal("null") && builder_.null();
      default:
        return Number();
    }
  }

  bool Literal(std::string_view word) {
    if (!std::string_view(p_, end_ - p_).starts_with(word)) return false;
    p_ += word.size();
    return true;
  }

  bool Object() {
    ++p_;
    if (!builder_.start_object(static_cast<std::size_t>(-1))) return false;
    SkipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return builder_.end_object();
    }
    for (;;) {
      SkipSpace();
      if (p_ == end_ || *p_ != '"') return false;
      string_t key;
      if (!String(key) || !builder_.key(key)) return false;
      SkipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      if (!Value()) return false;
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return builder_.end_object();
      }
      if (*p_++ != ',') return false;
    }
  }

  bool Array() {
    ++p_;
    if (!builder_.start_array(static_cast<std::size_t>(-1))) return false;
    SkipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return builder_.end_array();
    }
    for (;;) {
      if (!Value()) return false;
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return builder_.end_array();
      }
      if (*p_++ != ',') return false;
    }
  }

  static bool IsPlain(unsigned char b) { return b >= 0x20 && b < 0x80 && b != '"' && b != '\\'; }

  // A string literal at p_ into `out`. The whole literal is checked before any of it is
  // copied, so that what is given back of it is known to be plain and valid.
  bool String(string_t& out) {
    const char* const start = ++p_;
    while (p_ < end_ && IsPlain(static_cast<unsigned char>(*p_))) ++p_;
    const bool plain = p_ < end_ && *p_ == '"';
    while (p_ < end_ && *p_ != '"') {
      if (!Char(nullptr)) return false;
    }
    if (p_ == end_) return false;
    const char* const close = p_;
    // Decoded it is never longer than written.
    out.reserve(static_cast<std::size_t>(close - start));
    if (plain) {
      const char* from = start;
      for (p_ = start; p_ < close;) {
        const std::size_t n = std::min<std::size_t>(kStep, static_cast<std::size_t>(close - p_));
        out.append(p_, n);
        p_ += n;
        Discard(from, p_);
      }
    } else {
      for (p_ = start; p_ < close;) (void)Char(&out);
    }
    ++p_;  // the closing quote
    return true;
  }

  // One character of a string literal (a plain byte, an escape or a UTF-8 sequence),
  // checked, and decoded into `out` unless it is null.
  bool Char(string_t* out) {
    const auto b = static_cast<unsigned char>(*p_);
    if (IsPlain(b)) {
      if (out) *out += *p_;
      ++p_;
      return true;
    }
    if (b < 0x20) return false;
    if (b >= 0x80) {
      const auto r = DecodeRune(std::string_view(p_, end_ - p_));
      if (r.rune == U'\uFFFD' && r.size <= 1) return false;
      if (out) out->append(p_, r.size);
      p_ += r.size;
      return true;
    }
    if (++p_ == end_) return false;  // past the backslash
    char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        break;
      case 'b':
        c = '\b';
        break;
      case 'f':
        c = '\f';
        break;
      case 'n':
        c = '\n';
        break;
      case 'r':
        c = '\r';
        break;
      case 't':
        c = '\t';
        break;
      case 'u':
        return Unicode(out);
      default:
        return false;
    }
    if (out) *out += c;
    return true;
  }

  // The rest of a \u escape, a surrogate pair taken together.
  bool Unicode(string_t* out) {
    char32_t cp;
    if (!Hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      char32_t low;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out) base::AppendUTF8(*out, cp);
    return true;
  }

  bool Hex4(char32_t& cp) {
    if (end_ - p_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      cp <<= 4;
      if (c >= '0' && c <= '9') {
        cp |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        cp |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        cp |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  bool Digits() {
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return true;
  }

  // A number as nlohmann reads it: an integer that fits is signed when negative and
  // unsigned otherwise, anything else a double; a double out of range is its error.
  bool Number() {
    const char* const start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (!Digits()) {
      return false;
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (!Digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!Digits()) return false;
    }
    if (integer) {
      if (*start == '-') {
        std::int64_t v;
        if (std::from_chars(start, p_, v).ec == std::errc()) return builder_.number_integer(v);
      } else {
        std::uint64_t v;
        if (std::from_chars(start, p_, v).ec == std::errc()) return builder_.number_unsigned(v);
      }
    }
    // strtod, as nlohmann reads it (the process keeps the C locale).
    string_t text(start, p_);
    const double d = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(d)) return false;
    return builder_.number_float(d, text);
  }

  const std::string_view text_;
  const char* p_;
  const char* const end_;
  char* const owned_;  // the text's own buffer when it may be given back, else null
  std::vector<std::pair<char*, char*>> discarded_;
  Builder<Json>& builder_;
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

namespace {

template <typename Json>
Result<Json> DecodeText(std::string_view text, char* owned, DecodeOptions options) {
  Builder<Json> builder(options.maxDepth);
  Reader<Json> reader(text, owned, builder);
  if (reader.Read(options.firstValueOnly)) return std::move(builder.root);
  if (!builder.error.empty()) return Fail(Error(std::move(builder.error)));
  // The reader takes no text that nlohmann's rejects and the other way round; nlohmann's
  // reader gives the error text.
  reader.Refill();
  Builder<Json> again(options.maxDepth);
  if (!Json::sax_parse(text, &again, nlohmann::json::input_format_t::json,
                       /*strict=*/!options.firstValueOnly)) {
    return Fail(Error(std::move(again.error)));
  }
  // Only a disagreement between the two readers ends here; with bytes given back, the
  // value would not be the text's.
  if (reader.DiscardedAny()) return Fail(Error("JSON readers disagree on this text"));
  return std::move(again.root);
}

}  // namespace

template <typename Json>
Result<Json> Decode(std::string_view text, DecodeOptions options) {
  if (HasInvalidUTF8(text)) return DecodeText<Json>(ValidUTF8(text), nullptr, options);
  return DecodeText<Json>(text, nullptr, options);
}

template <typename Json>
Result<Json> DecodeOwned(std::string text, DecodeOptions options) {
  if (HasInvalidUTF8(text)) text = ValidUTF8(text);
  return DecodeText<Json>(text, text.data(), options);
}

bool FirstValueScanner::Feed(std::string_view more) {
  for (const char c : more) {
    switch (state_) {
      case State::kDone:
        return true;
      case State::kBOM:
        if (static_cast<unsigned char>(c) != (bomSeen_ == 1 ? 0xBB : 0xBF)) {
          state_ = State::kDone;  // not a byte order mark after all: the decoder says so
          return true;
        }
        if (++bomSeen_ == 3) state_ = State::kStart;
        break;
      case State::kStart:
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') break;
        if (static_cast<unsigned char>(c) == 0xEF && bomSeen_ == 0) {
          state_ = State::kBOM;
          bomSeen_ = 1;
        } else if (c == '{' || c == '[') {
          state_ = State::kNested;
          depth_ = 1;
        } else if (c == '"') {
          state_ = State::kString;
          stringReturn_ = State::kDone;
        } else if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
          state_ = State::kToken;
        } else {
          state_ = State::kDone;
          return true;
        }
        break;
      case State::kToken:
        if (!(c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9') ||
              (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
          state_ = State::kDone;
          return true;
        }
        break;
      case State::kNested:
        if (c == '"') {
          state_ = State::kString;
          stringReturn_ = State::kNested;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if ((c == '}' || c == ']') && --depth_ == 0) {
          state_ = State::kDone;
          return true;
        }
        break;
      case State::kString:
        if (c == '\\') {
          state_ = State::kEscape;
        } else if (c == '"') {
          state_ = stringReturn_;
          if (state_ == State::kDone) return true;
        }
        break;
      case State::kEscape:
        state_ = State::kString;
        break;
    }
  }
  return state_ == State::kDone;
}

template Result<nlohmann::json> Decode(std::string_view, DecodeOptions);
template Result<nlohmann::ordered_json> Decode(std::string_view, DecodeOptions);
template Result<nlohmann::json> DecodeOwned(std::string, DecodeOptions);
template Result<nlohmann::ordered_json> DecodeOwned(std::string, DecodeOptions);

}  // namespace base::json
