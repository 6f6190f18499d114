#pragma once
// pipeline::PIIFilter: the table of patterns for personal data (identity card and phone
// numbers, e-mail and IP addresses, bank cards, passports), each with the way a match
// would be masked, and the mask character. The pipeline builds and holds one; nothing
// applies it to text yet. Immutable after construction, so safe on any thread.
//
//   pipeline::PIIFilter filter = pipeline::NewPIIFilter();
//   bool hit = RE2::PartialMatch(text, *filter.Patterns().at("email").Regex);

#include <map>
#include <memory>
#include <string>

namespace re2 {
class RE2;
}

namespace pipeline {

struct piiPattern {
  std::shared_ptr<const re2::RE2> Regex;
  std::string MaskStyle;  // "partial" or "full"
  std::string Description;
};

class PIIFilter {
 public:
  PIIFilter(std::map<std::string, piiPattern> patterns, char maskChar)
      : patterns_(std::move(patterns)), maskChar_(maskChar) {}

  const std::map<std::string, piiPattern>& Patterns() const { return patterns_; }
  char MaskChar() const { return maskChar_; }

 private:
  std::map<std::string, piiPattern> patterns_;
  char maskChar_;
};

// The seven patterns, compiled.
[[nodiscard]] std::map<std::string, piiPattern> defaultPatterns();

// A filter with defaultPatterns and the mask character '*'.
[[nodiscard]] PIIFilter NewPIIFilter();

}  // namespace pipeline
