/*
 * Checks the filter that NewPIIFilter builds. It must hold exactly seven named patterns, each with
 * a compiled regex, a mask style and a description. Each pattern must also find or reject sample
 * texts under RE2 partial matching.
 */
#include "pipeline/pii_filter.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace pipeline {
namespace {

TEST(PIIFilter, SevenPatternsWithTheirStyles) {
  const PIIFilter filter = NewPIIFilter();
  EXPECT_EQ(filter.MaskChar(), '*');
  const std::map<std::string, std::string> styles = {
      {"bank_card", "partial"}, {"cn_id_card", "partial"}, {"cn_phone", "partial"},
      {"email", "partial"},     {"intl_phone", "partial"}, {"ip_address", "full"},
      {"passport", "full"}};
  // The sizes are compared first so that, once every expected name is found by at() below, the
  // filter is known to have no extra pattern.
  ASSERT_EQ(filter.Patterns().size(), styles.size());
  for (const auto& [name, style] : styles) {
    const piiPattern& p = filter.Patterns().at(name);
    // Regex is tested for null before ok() is called, so a missing regex fails this expectation
    // instead of crashing the loop.
    EXPECT_TRUE(p.Regex && p.Regex->ok()) << name;
    EXPECT_EQ(p.MaskStyle, style) << name;
    EXPECT_FALSE(p.Description.empty()) << name;
  }
}

TEST(PIIFilter, WhatEachPatternFinds) {
  struct Case {
    const char* pattern;
    const char* text;
    bool found;
  } cases[] = {
      {"cn_id_card", "id 11010519491231002X.", true},
      {"cn_id_card", "1101051949123100", false},
      {"cn_phone", "call 13812345678 now", true},
      {"cn_phone", "12812345678", false},
      {"cn_phone", "138123456789", false},  // twelve digits are not a phone number
      {"intl_phone", "+86 13812345678", true},
      {"email", "mail a.b@example.com", true},
      {"email", "a@b", false},
      {"bank_card", "6222 0212 3456 7890", true},
      {"bank_card", "6222-0212-3456", false},
      {"ip_address", "host 192.168.1.10:80", true},
      {"ip_address", "version 1.2.3", false},
      {"passport", "E12345678", true},
      {"passport", "e12345678", false},
  };
  const PIIFilter filter = NewPIIFilter();
  for (const auto& c : cases) {
    // PartialMatch accepts a match anywhere in the text, so a false case shows that no substring
    // matches. For example, no eleven-digit run inside the twelve-digit number is accepted as a
    // phone.
    EXPECT_EQ(RE2::PartialMatch(c.text, *filter.Patterns().at(c.pattern).Regex), c.found)
        << c.pattern << " in " << c.text;
  }
}

}  // namespace
}  // namespace pipeline
