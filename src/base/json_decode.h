#pragma once
// The one JSON reader for text that comes from outside (request bodies, model
// services' answers, commands, the configuration file). It bounds the nesting
// depth, so that no later step recurses without end, and its cost is linear in
// the text, also for objects with very many members. Thread-safe.
//
//   auto v = base::json::Decode<nlohmann::ordered_json>(body, {.firstValueOnly = true});
//   if (!v) return Fail(v.error());  // "syntax error while parsing value - ...",
//                                    // "exceeded max depth of 256"
//
// - Errors are the JSON reader's own texts, without its "[json.exception...] " tag.
// - A member repeated in one object keeps its first place and its last value.
// - Bytes that are not valid UTF-8 are read as U+FFFD.

#include <cstddef>
#include <exception>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::json {

struct DecodeOptions {
  // Arrays and objects nested deeper than this are an error.
  std::size_t maxDepth = 256;
  // Read the first value of the text; what follows it is not looked at.
  bool firstValueOnly = false;
};

// Instantiated for nlohmann::json and nlohmann::ordered_json.
template <typename Json>
[[nodiscard]] Result<Json> Decode(std::string_view text, DecodeOptions options = {});
// The same for a text the caller gives up, such as a request body: the pages of its long
// strings are given back to the system as they are read, so that a large text is not held
// whole beside the value it becomes.
template <typename Json>
[[nodiscard]] Result<Json> DecodeOwned(std::string text, DecodeOptions options = {});

// Tells, from a text given piece by piece, when its first JSON value is complete, so that a
// reader can stop before the rest arrives. It only follows brackets, strings and tokens
// (whether the value is valid is the decoder's business): a text that cannot start a value
// is complete at once, and a bare number or word once a byte follows it. Not thread-safe.
class FirstValueScanner {
 public:
  // Takes the next piece; true once the first value is complete (and from then on).
  bool Feed(std::string_view more);

 private:
  enum class State { kStart, kBOM, kToken, kNested, kString, kEscape, kDone };
  State state_ = State::kStart;
  State stringReturn_ = State::kNested;  // where a string's end leads
  std::size_t depth_ = 0;
  int bomSeen_ = 0;
};

// The reader's message of a nlohmann exception without its "[json.exception.x.y] " tag.
[[nodiscard]] std::string ErrorText(const std::exception& e);

}  // namespace base::json
