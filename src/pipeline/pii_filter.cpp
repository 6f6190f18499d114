#include "pipeline/pii_filter.h"

#include <re2/re2.h>

#include <cassert>

namespace pipeline {
namespace {

piiPattern compile(const char* expr, const char* style, const char* description) {
  auto re = std::make_shared<const re2::RE2>(expr);
  assert(re->ok());
  return {.Regex = std::move(re), .MaskStyle = style, .Description = description};
}

}  // namespace

std::map<std::string, piiPattern> defaultPatterns() {
  std::map<std::string, piiPattern> p;
  p.emplace("cn_id_card",
            compile(R"((?:^|[^\d])\d{17}[\dXx](?:[^\d]|$))", "partial", "Chinese ID card number"));
  p.emplace("cn_phone",
            compile(R"((?:^|[^\d])1[3-9]\d{9}(?:[^\d]|$))", "partial", "Chinese mobile phone"));
  p.emplace("intl_phone",
            compile(R"(\+\d{1,3}[-\s]?\d{6,14})", "partial", "International phone number"));
  p.emplace("email", compile(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})", "partial",
                             "Email address"));
  p.emplace("bank_card",
            compile(R"((?:^|[^\d])\d{4}[\s\-]?\d{4}[\s\-]?\d{4}[\s\-]?\d{4}(?:[^\d]|$))", "partial",
                    "Bank card number"));
  p.emplace("ip_address", compile(R"((?:^|[^\d])\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}(?:[^\d]|$))",
                                  "full", "IP address"));
  p.emplace("passport", compile(R"((?:^|[^A-Z])[A-Z]\d{8}(?:[^\d]|$))", "full", "Passport number"));
  return p;
}

PIIFilter NewPIIFilter() { return PIIFilter(defaultPatterns(), '*'); }

}  // namespace pipeline
