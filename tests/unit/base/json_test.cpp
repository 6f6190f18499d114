#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace base::json {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(JsonTest, DumpScalarsAndStrings) {
  struct Case {
    json value;
    std::string want;
  };
  const Case cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {0, "0"},
      {-42, "-42"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {"", R"("")"},
      {R"(a "q" \ /)", R"("a \"q\" \\ /")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\x7f", "\"\x7f\""},
      {"é 中 😀 \u00a0", "\"é 中 😀 \u00a0\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      // Each byte that is not valid UTF-8 becomes one \ufffd.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xe4\xb8\xe4\xb8\xad", R"("\ufffd\ufffd中")"},
      {json::binary({1, 2}), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Dump(c.value), c.want) << c.want;
}

TEST(JsonTest, DumpFloatsLikeGo) {
  struct Case {
    double value;
    std::string want;
  };
  // Numbers print as plain decimals from 1e-6 up to 1e20 and in exponent form outside that range:
  // 1e-6 prints as 0.000001 but 1e-7 as 1e-7, and 123456789012345678901.0 keeps 17 significant
  // digits padded with zeros.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {2.0, "2"},
      {0.5, "0.5"},
      {-1.25, "-1.25"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789.125, "123456789.125"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1.5e21, "-1.5e+21"},
      {std::pow(2.0, 70), "1.1805916207174113e+21"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1.2345e-10, "1.2345e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    const std::string got = Dump(json(c.value));
    EXPECT_EQ(got, c.want);
    // Each text must parse back to the exact same double, so the shortest form loses no precision.
    EXPECT_EQ(json::parse(got).get<double>(), c.value) << got;
  }
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    // NaN and the infinities have no JSON form and are written as null.
    EXPECT_EQ(Dump(json(bad)), "null");
  }
}

TEST(JsonTest, DumpKeepsEachTypesMemberOrder) {
  // Sorted by the bytes of the keys at every level.
  json sorted = {{"b", 1}, {"a", json::array({json{{"y", 1}, {"x", 2}}})}, {"B", {}}, {"é", 0}};
  // Ordering is by bytes, so uppercase "B" comes before "a" and "b", the non-ASCII key comes last,
  // and nested objects are sorted too.
  EXPECT_EQ(Dump(sorted), R"({"B":null,"a":[{"x":2,"y":1}],"b":1,"é":0})");

  // Insertion order at every level.
  ordered_json record;
  record["ok"] = false;
  record["error"] = "no <frame>";
  record["data"] = ordered_json::object();
  record["data"]["z"] = 1;
  record["data"]["a"] = ordered_json::array({ordered_json{{"y", 1}, {"x", 2}}});
  EXPECT_EQ(Dump(record),
            R"({"ok":false,"error":"no \u003cframe\u003e","data":{"z":1,"a":[{"y":1,"x":2}]}})");

  EXPECT_EQ(Dump(json::object()), "{}");
  EXPECT_EQ(Dump(ordered_json::array()), "[]");
  EXPECT_EQ(Dump(json::array({1, "two", 3.5, nullptr, json::array()})), R"([1,"two",3.5,null,[]])");
}

TEST(JsonTest, DumpEscapesKeys) {
  json table;
  table["<k>"] = 1;
  table["a\xff"] = 2;
  table["line\n"] = 3;
  // Keys get the same escaping and replacement as string values.
  EXPECT_EQ(Dump(table), R"({"\u003ck\u003e":1,"a\ufffd":2,"line\n":3})");
}

TEST(JsonTest, AValueGivenUpIsWrittenAsTheSameText) {
  // Long strings are written in steps and given back; escapes and characters of several
  // bytes must come out whole across the steps, also a bad byte at a step's edge.
  std::string mixed;
  while (mixed.size() < (3 << 20)) mixed += "ab<c>\n\"\xc3\xa9\xe2\x80\xa8\xff\xf0\x9f\x98\x80\x01";
  ordered_json v = {{"model", "m"},
                    {"plain", std::string((2 << 20) + 5, 'A')},
                    {"mixed", mixed},
                    {"list", {1, 2.5, nullptr, true, "short"}}};
  const std::string want = Dump(v);
  // The text from DumpOwned must equal the Dump text taken first; short strings and an exponent
  // float are checked the same way.
  EXPECT_EQ(DumpOwned(v), want);
  EXPECT_EQ(DumpOwned(ordered_json("x")), R"("x")");
  EXPECT_EQ(DumpOwned(ordered_json(1e21)), "1e+21");
}

}  // namespace
}  // namespace base::json
