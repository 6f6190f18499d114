/*
 * Checks the field readers: each reads one named member of a parsed object into a typed output,
 * leaves the output unchanged when the member is missing or null, and otherwise returns an error
 * naming record, field and type when the value does not fit. Parse and ParseFirst, which turn text
 * into an ordered value, are checked as well.
 */
#include "base/json_fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace base::json {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

TEST(JSONFieldsTest, IntegersAreWholeNumbersWithinTheFieldsRange) {
  const Json v = Json::parse(R"({"a":7,"b":-3,"c":1.5,"d":2.0,"e":1e3,"f":"7",
                                 "g":2147483648,"h":-2147483649,"i":null})");
  // 42 is a marker that shows whether out was written.
  int out = 42;
  EXPECT_TRUE(ReadInt(v, "a", out, "R"));
  EXPECT_EQ(out, 7);
  EXPECT_TRUE(ReadInt(v, "b", out, "R"));
  EXPECT_EQ(out, -3);
  out = 42;
  EXPECT_TRUE(ReadInt(v, "i", out, "R"));  // null: left as it is
  // A missing member also succeeds and writes nothing, so out is still 42.
  EXPECT_TRUE(ReadInt(v, "missing", out, "R"));
  EXPECT_EQ(out, 42);

  EXPECT_EQ(ReadInt(v, "c", out, "R").error().Text(),
            "cannot unmarshal number 1.5 into field R.c of type int");
  // 2.0 and 1e3 are refused too, even though their values are whole.
  EXPECT_FALSE(ReadInt(v, "d", out, "R"));
  EXPECT_FALSE(ReadInt(v, "e", out, "R"));
  EXPECT_EQ(ReadInt(v, "f", out, "R").error().Text(),
            "cannot unmarshal string into field R.f of type int");
  // 2147483648 is one past the largest int and -2147483649 one below the smallest, so both are
  // refused for int, while 2147483648 fits the int64 below.
  EXPECT_EQ(ReadInt(v, "g", out, "R").error().Text(),
            "cannot unmarshal number 2147483648 into field R.g of type int");
  EXPECT_FALSE(ReadInt(v, "h", out, "R"));
  EXPECT_EQ(out, 42);  // a refused value changes nothing

  std::int64_t wide = 0;
  EXPECT_TRUE(ReadInt(v, "g", wide, "R"));
  EXPECT_EQ(wide, 2147483648);
  const Json huge = Json::parse(R"({"n":18446744073709551615})");
  // The uint64 maximum does not fit int64, so the error names type int64.
  EXPECT_EQ(ReadInt(huge, "n", wide, "R").error().Text(),
            "cannot unmarshal number 18446744073709551615 into field R.n of type int64");
}

TEST(JSONFieldsTest, NamesMatchExactlyAndTheLastRepeatWins) {
  // Parse keeps the repeated "text" key; the reader takes its last value, and "Text" is a separate
  // key.
  const Ordered v = *Parse(R"({"Text":"upper","text":"first","text":"last"})");
  std::string text;
  EXPECT_TRUE(ReadString(v, "text", text, "R"));
  EXPECT_EQ(text, "last");
  std::string none = "kept";
  // No member matches "TEXT" exactly, so it counts as missing and none keeps its value.
  EXPECT_TRUE(ReadString(v, "TEXT", none, "R"));
  EXPECT_EQ(none, "kept");
}

TEST(JSONFieldsTest, ListsOfWholeNumbersRefuseEveryOtherItem) {
  const Json v = Json::parse(R"({"ok":[55,12],"big":[70000],"neg":[-1],"null":[null],
                                 "text":"55","none":null})");
  std::vector<std::uint16_t> keys;
  EXPECT_TRUE(ReadInts(v, "ok", keys, "HotkeyParams"));
  EXPECT_EQ(keys, (std::vector<std::uint16_t>{55, 12}));
  // Each item is checked against the uint16 range: 70000 and -1 fall outside it. A null item is
  // refused even though a null field is not.
  EXPECT_EQ(ReadInts(v, "big", keys, "HotkeyParams").error().Text(),
            "cannot unmarshal number 70000 into field HotkeyParams.big of type uint16");
  EXPECT_FALSE(ReadInts(v, "neg", keys, "HotkeyParams"));
  EXPECT_EQ(ReadInts(v, "null", keys, "HotkeyParams").error().Text(),
            "cannot unmarshal null into field HotkeyParams.null of type uint16");
  // A field that is not a list is named with type []uint16, while a bad item is named with type
  // uint16.
  EXPECT_EQ(ReadInts(v, "text", keys, "HotkeyParams").error().Text(),
            "cannot unmarshal string into field HotkeyParams.text of type []uint16");
  EXPECT_TRUE(ReadInts(v, "none", keys, "HotkeyParams"));
  // keys still holds the values read from "ok": neither the refused reads nor the null field
  // changed it.
  EXPECT_EQ(keys, (std::vector<std::uint16_t>{55, 12}));
}

TEST(JSONFieldsTest, OtherKindsAndRecords) {
  const Ordered v = *Parse(R"({"b":true,"f":0.5,"s":["a",null],"n":null,"o":{},"x":3})");
  bool b = false;
  EXPECT_TRUE(ReadBool(v, "b", b, "R"));
  EXPECT_TRUE(b);
  EXPECT_EQ(ReadBool(v, "x", b, "R").error().Text(),
            "cannot unmarshal number 3 into field R.x of type bool");
  std::optional<double> f;
  EXPECT_TRUE(ReadFloat(v, "f", f, "R"));
  EXPECT_EQ(f, 0.5);
  // For an optional output, null empties it, whereas an int output is left as it was.
  EXPECT_TRUE(ReadFloat(v, "n", f, "R"));
  EXPECT_FALSE(f);
  std::vector<std::string> list;
  EXPECT_TRUE(ReadStrings(v, "s", list, "R"));
  // A null item in a string list becomes an empty string.
  EXPECT_EQ(list, (std::vector<std::string>{"a", ""}));
  // IsRecord gives true for an object, false for null, and an error naming type T for any other
  // kind.
  EXPECT_EQ(*IsRecord(v["o"], "R", "o", "T"), true);
  EXPECT_EQ(*IsRecord(v["n"], "R", "n", "T"), false);
  EXPECT_EQ(IsRecord(v["x"], "R", "x", "T").error().Text(),
            "cannot unmarshal number 3 into field R.x of type T");
  // Member gives nullptr for a member whose value is null.
  EXPECT_EQ(Member(v, "n"), nullptr);
  EXPECT_NE(Member(v, "x"), nullptr);
}

TEST(JSONFieldsTest, ParseReadsBadUTF8AsReplacementAndNamesTheReason) {
  auto v = Parse("\"a\xff\"");
  ASSERT_TRUE(v);
  // Those three bytes are U+FFFD in UTF-8, standing in for the invalid byte.
  EXPECT_EQ(v->get<std::string>(), "a\xEF\xBF\xBD");
  auto bad = Parse("{");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("parse error at")) << bad.error().Text();
  // ParseFirst reads only the first value and ignores the text after it.
  auto first = ParseFirst(R"({"a":1} trailing)");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["a"], 1);
}

}  // namespace
}  // namespace base::json
